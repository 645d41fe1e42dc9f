// LOCAL_NATS_*: whether the events come from a JetStream durable pull consumer instead of the
// listen stream, and how it is reached and consumed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events/jetstream/nats_options.h"
#include "result/result.h"
#include "settings/settings.h"

// The defaults of the settings that have one.
inline constexpr std::string_view kDefaultNatsConsumer = "sealrelay";
inline constexpr std::string_view kDefaultNatsLeases = "sealrelay-leases";

// Reads the LOCAL_NATS_* values. An empty LOCAL_NATS_URL gives nullopt (the listen stream) and
// the others are then not read. Else: LOCAL_NATS_URL a server list as events::parseNatsServers
// reads it; LOCAL_NATS_STREAM and LOCAL_NATS_CONSUMER (default kDefaultNatsConsumer) names of up
// to 255 printable ASCII characters without blank, ".", "*", ">", "/" or "\"; LOCAL_NATS_SUBJECT
// (required) dot-separated tokens of printable ASCII without blank, "*" or ">" (the sweep
// publishes to it, so it names one subject); LOCAL_NATS_LEASES (default kDefaultNatsLeases)
// letters, digits, "-" and "_"; LOCAL_NATS_ACK_WAIT seconds from 1 to 86400 (default 60),
// LOCAL_NATS_REDELIVERY_DELAY seconds from 0 to 86400 (default 30), LOCAL_NATS_MAX_DELIVERIES from
// 1 to 10000 (default 5), each digits only; LOCAL_NATS_CREDENTIALS any path, "" for none.
// `extraCaFile` (SSL_CERT_FILE) is trusted for tls:// beside the system's certificates. Every
// error names its variable and the value, the URL's secrets replaced by "***".
Result<std::optional<events::NatsOptions>> parseNatsSetting(const NatsConfig& config,
                                                            const std::string& extraCaFile);
