/*
 * Runs the parser of each setting over the texts in the configuration record and gathers the
 * results in one CheckedSettings. It returns at the first failure, so the order of the steps
 * decides which error is told when several values are bad.
 */
#include "settings/checked_settings.h"

#include "settings/fingerprint_setting.h"
#include "settings/metrics_setting.h"
#include "settings/nats_setting.h"
#include "settings/transfers_setting.h"

Result<CheckedSettings> parseSettings(AppConfig config) {
  CheckedSettings settings;
  Result<SweepSetting> sweep = parseSweepSetting(config.Sweep);
  if (!sweep) {
    return std::unexpected(sweep.error());
  }
  settings.sweep = *sweep;
  Result<unsigned> transfers = parseTransfersSetting(config.Transfers);
  if (!transfers) {
    return std::unexpected(transfers.error());
  }
  settings.transfers = *transfers;
  Result<std::optional<metrics::ListenAddress>> metricsAt =
      parseMetricsListen(config.MetricsListen);
  if (!metricsAt) {
    return std::unexpected(metricsAt.error());
  }
  settings.metricsAt = std::move(*metricsAt);
  Result<std::optional<events::NatsOptions>> nats =
      parseNatsSetting(config.Nats, config.Transport.extraCaFile);
  if (!nats) {
    return std::unexpected(nats.error());
  }
  settings.nats = std::move(*nats);
  // Unset leaves `pinned` empty, meaning no key is pinned. A variable set to "" still goes to
  // normalizeFingerprint, which refuses it for having no digits.
  if (config.Key.Fingerprint) {
    Result<std::string> fingerprint = normalizeFingerprint(*config.Key.Fingerprint);
    if (!fingerprint) {
      return std::unexpected(fingerprint.error());
    }
    settings.pinned = std::move(*fingerprint);
  }
  // This comes last because the parsers above read from `config`, which is moved from here.
  settings.config = std::move(config);
  return settings;
}
