// METRICS_LISTEN: where the metrics endpoint listens, if anywhere.
#pragma once

#include <optional>
#include <string_view>

#include "metrics/server.h"
#include "result/result.h"

// Reads a value of METRICS_LISTEN: "" gives none (no endpoint); "IPv4:PORT" or "[IPv6]:PORT",
// the address given as digits and the port a whole number from 1 to 65535, gives that address.
// Anything else (a host name, no port) is an error that names the value.
[[nodiscard]] Result<std::optional<metrics::ListenAddress>> parseMetricsListen(
    std::string_view value);
