/*
 * Reads the process environment into one AppConfig and judges none of the texts beyond turning
 * TARGET_SSL into a bool. GetConfig fills the record group by group through the helpers, which all
 * go through getEnv and its two relatives. Values that need parsing stay text, so that a bad one
 * can be refused later with an error that names its variable.
 */
#include "settings/settings.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "store/names.h"

namespace {

// The local server is always reached over plain HTTP in the default region.
S3Config localStore() {
  S3Config config;
  config.Endpoint = getEnv("LOCAL_ENDPOINT", std::string(kDefaultLocalEndpoint));
  config.AccessKey = getEnv("LOCAL_ACCESS_KEY", "");
  config.SecretKey = getEnv("LOCAL_SECRET_KEY", "");
  // Fixed here and not read from a variable, as is the region below, so no setting can change
  // them.
  config.UseSSL = false;
  config.Region = std::string(store::kDefaultRegion);
  return config;
}

// The endpoint and both keys have no default: left unset they come out as empty strings, not as an
// error.
S3Config targetStore() {
  S3Config config;
  config.Endpoint = getEnv("TARGET_ENDPOINT", "");
  config.AccessKey = getEnv("TARGET_ACCESS_KEY", "");
  config.SecretKey = getEnv("TARGET_SECRET_KEY", "");
  config.UseSSL = getEnvAsBool("TARGET_SSL", false);
  config.Region = getEnv("TARGET_REGION", std::string(store::kDefaultRegion));
  return config;
}

// Every fallback is empty, even where a default exists, because parseNatsSetting puts the defaults
// in and takes an empty text as "not given".
NatsConfig natsSource() {
  NatsConfig config;
  config.Url = getEnv("LOCAL_NATS_URL", "");
  config.Stream = getEnv("LOCAL_NATS_STREAM", "");
  config.Subject = getEnv("LOCAL_NATS_SUBJECT", "");
  config.Consumer = getEnv("LOCAL_NATS_CONSUMER", "");
  config.Credentials = getEnv("LOCAL_NATS_CREDENTIALS", "");
  config.AckWait = getEnv("LOCAL_NATS_ACK_WAIT", "");
  config.RedeliveryDelay = getEnv("LOCAL_NATS_REDELIVERY_DELAY", "");
  config.MaxDeliveries = getEnv("LOCAL_NATS_MAX_DELIVERIES", "");
  config.Leases = getEnv("LOCAL_NATS_LEASES", "");
  return config;
}

}  // namespace

AppConfig GetConfig() {
  AppConfig config;
  config.LocalS3 = localStore();
  config.TargetS3 = targetStore();
  config.Key.Bucket = getEnv("GPG_KEY_TARGET_BUCKET", "");
  config.Key.Name = getEnv("GPG_KEY_TARGET_NAME", "");
  config.Key.LocalPath = getEnv("GPG_KEY_LOCAL_PATH", "");
  // Read with getEnvIfSet to keep unset apart from empty: unset means no pinned key, while an
  // empty value is passed on to be checked as a fingerprint.
  config.Key.Fingerprint = getEnvIfSet("GPG_KEY_FINGERPRINT");
  config.Sweep = getEnv("LOCAL_SWEEP", "");
  config.Transfers = getEnv("TARGET_TRANSFERS", "");
  config.MetricsListen = getEnv("METRICS_LISTEN", "");
  config.Nats = natsSource();
  config.Transport = store::TransportOptions::fromEnvironment();
  return config;
}

std::string getEnv(const std::string& name, const std::string& fallback) {
  // The fallback stands in only for an unset variable. One set to "" gives "", so LOCAL_ENDPOINT=
  // yields an empty endpoint and not the default.
  return getEnvIfSet(name).value_or(fallback);
}

std::optional<std::string> getEnvIfSet(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // The text is copied at once, since the pointer from getenv may go stale when the environment is
  // changed later.
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool getEnvAsBool(const std::string& name, bool fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return fallback;
  }
  // Only these exact spellings count. "yes", "tRUE", "1 " and an empty value match neither list.
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  const std::string_view text(value);
  for (std::string_view word : kTrue) {
    if (text == word) {
      return true;
    }
  }
  for (std::string_view word : kFalse) {
    if (text == word) {
      return false;
    }
  }
  // An unknown word gives the fallback without an error, so TARGET_SSL=yes reads as false.
  return fallback;
}
