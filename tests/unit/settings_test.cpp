#include "settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or removes variables for one test and restores the previous values afterwards.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      apply(it->first, it->second);
    }
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* const kVariables[] = {
    "TARGET_ENDPOINT", "TARGET_ACCESS_KEY",     "TARGET_SECRET_KEY",   "TARGET_SSL",
    "TARGET_REGION",   "GPG_KEY_TARGET_BUCKET", "GPG_KEY_TARGET_NAME", "GPG_KEY_LOCAL_PATH",
    "LOCAL_ENDPOINT",  "LOCAL_ACCESS_KEY",      "LOCAL_SECRET_KEY",    "GPG_KEY_FINGERPRINT",
    "LOCAL_SWEEP"};

TEST(GetConfig, DefaultsWhenEveryVariableIsAbsent) {
  ScopedEnvironment environment;
  for (const char* name : kVariables) {
    environment.set(name, std::nullopt);
  }
  const AppConfig config = GetConfig();
  EXPECT_EQ(config.TargetS3.Endpoint, "");
  EXPECT_EQ(config.TargetS3.AccessKey, "");
  EXPECT_EQ(config.TargetS3.SecretKey, "");
  EXPECT_FALSE(config.TargetS3.UseSSL);
  EXPECT_EQ(config.TargetS3.Region, "us-east-1");
  EXPECT_EQ(config.Key.Bucket, "");
  EXPECT_EQ(config.Key.Name, "");
  EXPECT_EQ(config.Key.LocalPath, "");
  EXPECT_EQ(config.Key.Fingerprint, std::nullopt);
  EXPECT_EQ(config.LocalS3.Endpoint, "localhost:9000");
  EXPECT_EQ(config.LocalS3.AccessKey, "");
  EXPECT_EQ(config.LocalS3.SecretKey, "");
  EXPECT_FALSE(config.LocalS3.UseSSL);
  EXPECT_EQ(config.LocalS3.Region, "us-east-1");
  EXPECT_EQ(config.Sweep, "");
}

TEST(GetConfig, EveryVariableReachesItsFieldUnchanged) {
  ScopedEnvironment environment;
  environment.set("TARGET_ENDPOINT", " target:9000 ");
  environment.set("TARGET_ACCESS_KEY", "tak");
  environment.set("TARGET_SECRET_KEY", "tsk ");
  environment.set("TARGET_SSL", "T");
  environment.set("TARGET_REGION", "");
  environment.set("GPG_KEY_TARGET_BUCKET", "keys");
  environment.set("GPG_KEY_TARGET_NAME", "pub.gpg");
  environment.set("GPG_KEY_LOCAL_PATH", "/k/pub.gpg");
  environment.set("GPG_KEY_FINGERPRINT", "");
  environment.set("LOCAL_ENDPOINT", "");
  environment.set("LOCAL_ACCESS_KEY", "lak");
  environment.set("LOCAL_SECRET_KEY", "lsk");
  environment.set("LOCAL_SWEEP", " 15m");
  const AppConfig config = GetConfig();
  EXPECT_EQ(config.TargetS3.Endpoint, " target:9000 ");
  EXPECT_EQ(config.TargetS3.AccessKey, "tak");
  EXPECT_EQ(config.TargetS3.SecretKey, "tsk ");
  EXPECT_TRUE(config.TargetS3.UseSSL);
  EXPECT_EQ(config.TargetS3.Region, "");  // present but empty is not absent
  EXPECT_EQ(config.Key.Bucket, "keys");
  EXPECT_EQ(config.Key.Name, "pub.gpg");
  EXPECT_EQ(config.Key.LocalPath, "/k/pub.gpg");
  EXPECT_EQ(config.Key.Fingerprint, "");  // present but empty: set, and no fingerprint
  EXPECT_EQ(config.LocalS3.Endpoint, "");
  EXPECT_EQ(config.LocalS3.AccessKey, "lak");
  EXPECT_EQ(config.LocalS3.SecretKey, "lsk");
  EXPECT_FALSE(config.LocalS3.UseSSL);
  EXPECT_EQ(config.LocalS3.Region, "us-east-1");
  EXPECT_EQ(config.Sweep, " 15m");
}

TEST(GetConfig, NatsVariablesReachTheirFieldsUnchanged) {
  ScopedEnvironment environment;
  const std::pair<const char*, std::string NatsConfig::*> fields[] = {
      {"LOCAL_NATS_URL", &NatsConfig::Url},
      {"LOCAL_NATS_STREAM", &NatsConfig::Stream},
      {"LOCAL_NATS_SUBJECT", &NatsConfig::Subject},
      {"LOCAL_NATS_CONSUMER", &NatsConfig::Consumer},
      {"LOCAL_NATS_CREDENTIALS", &NatsConfig::Credentials},
      {"LOCAL_NATS_ACK_WAIT", &NatsConfig::AckWait},
      {"LOCAL_NATS_REDELIVERY_DELAY", &NatsConfig::RedeliveryDelay},
      {"LOCAL_NATS_MAX_DELIVERIES", &NatsConfig::MaxDeliveries},
      {"LOCAL_NATS_LEASES", &NatsConfig::Leases},
  };
  for (const auto& [name, field] : fields) {
    environment.set(name, std::nullopt);
  }
  const AppConfig absent = GetConfig();
  for (const auto& [name, field] : fields) {
    EXPECT_EQ(absent.Nats.*field, "") << name;
    environment.set(name, std::string(" ") + name);
  }
  const AppConfig present = GetConfig();
  for (const auto& [name, field] : fields) {
    EXPECT_EQ(present.Nats.*field, std::string(" ") + name);
  }
}

struct BoolCase {
  std::optional<std::string> value;
  bool fallback;
  bool expected;
};

TEST(GetEnvAsBool, ParsesExactlyTheKnownSpellings) {
  const BoolCase cases[] = {
      {"1", false, true},         {"t", false, true},
      {"T", false, true},         {"TRUE", false, true},
      {"true", false, true},      {"True", false, true},
      {"0", true, false},         {"f", true, false},
      {"F", true, false},         {"FALSE", true, false},
      {"false", true, false},     {"False", true, false},
      {"yes", false, false},      {"on", true, true},
      {" true", false, false},    {"true ", false, false},
      {"TRUE ", true, true},      {"tRUE", false, false},
      {"", true, true},           {"", false, false},
      {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const BoolCase& c : cases) {
    ScopedEnvironment environment;
    environment.set("SEALRELAY_TEST_BOOL", c.value);
    EXPECT_EQ(getEnvAsBool("SEALRELAY_TEST_BOOL", c.fallback), c.expected)
        << "value '" << c.value.value_or("<absent>") << "' fallback " << c.fallback;
  }
}

TEST(GetEnv, EmptyValueIsNotAbsent) {
  ScopedEnvironment environment;
  environment.set("SEALRELAY_TEST_STRING", "");
  EXPECT_EQ(getEnv("SEALRELAY_TEST_STRING", "fallback"), "");
  environment.set("SEALRELAY_TEST_STRING", std::nullopt);
  EXPECT_EQ(getEnv("SEALRELAY_TEST_STRING", "fallback"), "fallback");
}

}  // namespace
