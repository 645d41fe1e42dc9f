// The configuration record, read once from the environment at start.
//
// Fixed names: GetConfig, AppConfig, S3Config, GpgKeyConfig and the fields the system gives them
// (LocalS3, TargetS3, Key; Endpoint, AccessKey, SecretKey, UseSSL, Region; Bucket, Name,
// LocalPath), and getEnv and getEnvAsBool, are the system's own and stay as they are. Fields added
// to these records take the records' capitalised camel case; every other name in the code follows
// the project's scheme: types in capitalised camel case, functions, variables and fields in lower
// camel case, private members with a trailing underscore, constants with a leading k.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/transport_options.h"

// The default of LOCAL_S3_ENDPOINT; the default region is store::kDefaultRegion.
inline constexpr std::string_view kDefaultLocalEndpoint = "localhost:9000";

// The settings of one store connection.
struct S3Config {
  std::string Endpoint;  // "host" or "host:port", no scheme, no path
  std::string AccessKey;
  std::string SecretKey;
  bool UseSSL = false;  // true: HTTPS; false: plain HTTP
  std::string Region;   // the region requests are signed for and buckets created in
};

// Where the recipient public key is found.
struct GpgKeyConfig {
  std::string Bucket;     // bucket on the target store holding the key object
  std::string Name;       // name of the key object in that bucket
  std::string LocalPath;  // key file on disk; replaced by "_key.gpg" after a download
  // GPG_KEY_FINGERPRINT as given: the only key the key file may hold. Unset: any key file.
  std::optional<std::string> Fingerprint;
};

// The LOCAL_NATS_* variables as given ("" when absent); nats_setting.h reads them.
struct NatsConfig {
  std::string Url;              // LOCAL_NATS_URL; "" keeps the listen stream
  std::string Stream;           // LOCAL_NATS_STREAM
  std::string Subject;          // LOCAL_NATS_SUBJECT
  std::string Consumer;         // LOCAL_NATS_CONSUMER
  std::string Credentials;      // LOCAL_NATS_CREDENTIALS
  std::string AckWait;          // LOCAL_NATS_ACK_WAIT
  std::string RedeliveryDelay;  // LOCAL_NATS_REDELIVERY_DELAY
  std::string MaxDeliveries;    // LOCAL_NATS_MAX_DELIVERIES
  std::string Leases;           // LOCAL_NATS_LEASES
};

struct AppConfig {
  S3Config LocalS3;   // the object server whose new objects are encrypted
  S3Config TargetS3;  // the store that receives the ciphertext and holds the key object
  GpgKeyConfig Key;
  // LOCAL_SWEEP as given ("" when absent); sweep_setting.h reads it.
  std::string Sweep;
  // TARGET_TRANSFERS as given ("" when absent); transfers_setting.h reads it.
  std::string Transfers;
  // METRICS_LISTEN as given ("" when absent); metrics_setting.h reads it.
  std::string MetricsListen;
  NatsConfig Nats;
  // Proxies (HTTP_PROXY, HTTPS_PROXY, NO_PROXY in either case) and extra trusted certificates
  // (SSL_CERT_FILE) for both stores.
  store::TransportOptions Transport;
};

// Reads every setting from the environment. Values are taken byte for byte, never trimmed.
AppConfig GetConfig();

// The variable's value when it is present, even when empty; `fallback` when it is absent.
std::string getEnv(const std::string& name, const std::string& fallback);

// The variable's value when it is present, even when empty; nullopt when it is absent.
std::optional<std::string> getEnvIfSet(const std::string& name);

// "1", "t", "T", "TRUE", "true", "True" give true; "0", "f", "F", "FALSE", "false", "False"
// give false; anything else, the empty string and an absent variable give `fallback`.
bool getEnvAsBool(const std::string& name, bool fallback);
