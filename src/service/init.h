// Start-up: the two store clients and the recipient key file.
//
// Fixed names: init_app (the one name with an underscore), getMinio, getInternalMinio and
// getTargetMinio, like prepareKey (key_download.h), processNotification (loop.h) and
// processEncryption (move.h), are the system's own and stay as they are; every other name follows
// the scheme settings.h gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/jetstream/nats_connection.h"
#include "key/recipient_key.h"
#include "metrics/server.h"
#include "move/transfers.h"
#include "os/cancellation.h"
#include "result/result.h"
#include "settings/settings.h"
#include "settings/sweep_setting.h"
#include "store/client.h"

// A client for one store configuration, with the transport settings of `transport`; nothing is
// sent over the network. Cancelling `giveUp` ends the client's network waits; `onRetry` hears of
// each retry; each request is tried `attempts` times at most.
Result<std::unique_ptr<store::Client>> getMinio(const S3Config& config,
                                                const store::TransportOptions& transport,
                                                const os::Cancellation* giveUp = nullptr,
                                                os::RetryObserver onRetry = {},
                                                int attempts = os::kMaxAttempts);

// The client of the local object server; a bad LOCAL_ENDPOINT is refused with a text that names
// it (endpoint_setting.h). Its retries are told as retryReporter("local") does (retry_line.h).
Result<std::unique_ptr<store::Client>> getInternalMinio(const AppConfig& config,
                                                        const os::Cancellation* giveUp = nullptr,
                                                        int attempts = os::kMaxAttempts);

// The client of the target store; a bad TARGET_ENDPOINT is refused likewise, and its retries are
// told as retryReporter("target") does.
Result<std::unique_ptr<store::Client>> getTargetMinio(const AppConfig& config,
                                                      const os::Cancellation* giveUp = nullptr,
                                                      int attempts = os::kMaxAttempts);

// What start-up hands to the loop; it lives until the process ends.
struct App {
  std::unique_ptr<store::Client> local;   // the subscription, the sweep, the only transfer's
  std::unique_ptr<store::Client> target;  // the key download, the only transfer's
  AppConfig config;
  SweepSetting sweep;  // read from config.Sweep
  // The clients of each transfer when several objects are in flight; none when there is one
  // transfer, which has `local` and `target`.
  std::vector<std::unique_ptr<store::Client>> transferClients;
  // One per object in flight (TARGET_TRANSFERS), each with what it moves objects with.
  std::vector<Transfer> transfers;
  // The recipient key, checked to encrypt; the transfers encrypt for it.
  std::unique_ptr<RecipientKey> key{};
  // The metrics endpoint when METRICS_LISTEN names where; it serves the process's counters.
  std::unique_ptr<metrics::Server> metrics{};
  // The connection of the JetStream event source when LOCAL_NATS_URL is set; none for the listen
  // stream.
  std::unique_ptr<events::NatsConnection> nats{};
};

// Announces the start, removes the scratch files an earlier run left (saying so on standard
// error, scratch_files.h), reads the configuration with parseSettings (checked_settings.h: a
// value that does not parse is a failure, before anything is opened or sent), starts the metrics
// endpoint when METRICS_LISTEN is set (a failure to listen is one too), opens the clients,
// connects to NATS when LOCAL_NATS_URL is set (its retries told as retryReporter("nats") does; a
// server still unreachable after them is a failure) and provisions the key
// (RecipientKey::provision, with GPG_KEY_FINGERPRINT normalised). Then makes the transfers
// (makeTransfers) with the key and the target's region: for one object at a time, one with the
// app's clients; else as many as TARGET_TRANSFERS says, each with clients of its own. A failure is
// returned for the caller to end the process with; after a failed key download the line "Unable to
// get public key from target S3" has already been printed. Every client and every gpg run watches
// `giveUp`.
Result<App> init_app(const os::Cancellation& giveUp);
