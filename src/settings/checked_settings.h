// Every setting that start-up and `--check` read, parsed and checked in one place.
#pragma once

#include <optional>
#include <string>

#include "events/jetstream/nats_options.h"
#include "metrics/server.h"
#include "result/result.h"
#include "settings/settings.h"
#include "settings/sweep_setting.h"

// The configuration record and what its texts mean once parsed.
struct CheckedSettings {
  AppConfig config;                                 // as GetConfig read it
  SweepSetting sweep;                               // LOCAL_SWEEP
  unsigned transfers = 1;                           // TARGET_TRANSFERS
  std::optional<metrics::ListenAddress> metricsAt;  // METRICS_LISTEN; none: no endpoint
  std::optional<events::NatsOptions> nats;          // LOCAL_NATS_*; none: the listen stream
  std::optional<std::string> pinned;                // GPG_KEY_FINGERPRINT normalised, when set
};

// Parses the values of `config` beyond their text, in this order: LOCAL_SWEEP, TARGET_TRANSFERS,
// METRICS_LISTEN, the LOCAL_NATS_* variables and GPG_KEY_FINGERPRINT (sweep_setting.h,
// transfers_setting.h, metrics_setting.h, nats_setting.h, key_pin.h). The first value that does
// not parse is the error, with its own text; nothing is sent or opened.
Result<CheckedSettings> parseSettings(AppConfig config);
