#include "settings/nats_setting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

NatsConfig minimal() {
  NatsConfig config;
  config.Url = "nats://127.0.0.1:4222";
  config.Stream = "EVENTS";
  config.Subject = "minio.events";
  return config;
}

TEST(ParseNatsSetting, NoUrlKeepsTheListenStreamWhateverElseIsSet) {
  NatsConfig config;
  config.Stream = "bad.name";
  config.AckWait = "x";
  const Result<std::optional<events::NatsOptions>> parsed = parseNatsSetting(config, "");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(*parsed);
}

TEST(ParseNatsSetting, DefaultsBesideTheRequiredValues) {
  const Result<std::optional<events::NatsOptions>> parsed = parseNatsSetting(minimal(), "/ca.pem");
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(*parsed);
  const events::NatsOptions& options = **parsed;
  ASSERT_EQ(options.servers.size(), 1U);
  EXPECT_EQ(options.servers[0].url, "nats://127.0.0.1:4222");
  EXPECT_EQ(options.stream, "EVENTS");
  EXPECT_EQ(options.subject, "minio.events");
  EXPECT_EQ(options.consumer, "sealrelay");
  EXPECT_EQ(options.leases, "sealrelay-leases");
  EXPECT_EQ(options.credentialsFile, "");
  EXPECT_EQ(options.extraCaFile, "/ca.pem");
  EXPECT_EQ(options.ackWait, std::chrono::seconds(60));
  EXPECT_EQ(options.redeliveryDelay, std::chrono::seconds(30));
  EXPECT_EQ(options.maxDeliveries, 5U);
}

TEST(ParseNatsSetting, EveryValueReachesItsField) {
  NatsConfig config = minimal();
  config.Consumer = "relay-1";
  config.Credentials = "/etc/sealrelay/nats.creds";
  config.AckWait = "1";
  config.RedeliveryDelay = "0";
  config.MaxDeliveries = "10000";
  config.Leases = "my_leases";
  const Result<std::optional<events::NatsOptions>> parsed = parseNatsSetting(config, "");
  ASSERT_TRUE(parsed) << parsed.error().message;
  const events::NatsOptions& options = **parsed;
  EXPECT_EQ(options.consumer, "relay-1");
  EXPECT_EQ(options.credentialsFile, "/etc/sealrelay/nats.creds");
  EXPECT_EQ(options.ackWait, std::chrono::seconds(1));
  EXPECT_EQ(options.redeliveryDelay, std::chrono::seconds(0));
  EXPECT_EQ(options.maxDeliveries, 10000U);
  EXPECT_EQ(options.leases, "my_leases");
}

struct Refusal {
  std::function<void(NatsConfig&)> change;
  std::string message;
};

TEST(ParseNatsSetting, BadValuesAreRefusedWithTheirVariable) {
  const std::string name =
      "\" is not a name of 1 to 255 printable ASCII characters without "
      "blank, \".\", \"*\", \">\", \"/\" or \"\\\"";
  const std::string subject =
      "\" is not one subject: tokens of printable ASCII separated by "
      "\".\", without blank, \"*\" or \">\"";
  const Refusal refusals[] = {
      {[](NatsConfig& c) { c.Url = "nats://u:pw@h:0"; },
       "LOCAL_NATS_URL: \"nats://u:***@h:0\" is not SCHEME://HOST or SCHEME://HOST:PORT (an IPv6 "
       "address in brackets, a port from 1 to 65535, nothing after it)"},
      {[](NatsConfig& c) { c.Stream = ""; }, "LOCAL_NATS_STREAM: required with LOCAL_NATS_URL"},
      {[](NatsConfig& c) { c.Subject = ""; }, "LOCAL_NATS_SUBJECT: required with LOCAL_NATS_URL"},
      {[](NatsConfig& c) { c.Stream = "a.b"; }, "LOCAL_NATS_STREAM: \"a.b" + name},
      {[](NatsConfig& c) { c.Stream = "a b"; }, "LOCAL_NATS_STREAM: \"a b" + name},
      {[](NatsConfig& c) { c.Stream = std::string(256, 'a'); },
       "LOCAL_NATS_STREAM: \"" + std::string(256, 'a') + name},
      {[](NatsConfig& c) { c.Consumer = "c*"; }, "LOCAL_NATS_CONSUMER: \"c*" + name},
      {[](NatsConfig& c) { c.Consumer = "c/d"; }, "LOCAL_NATS_CONSUMER: \"c/d" + name},
      {[](NatsConfig& c) { c.Consumer = "\xc3\xa9"; }, "LOCAL_NATS_CONSUMER: \"\xc3\xa9" + name},
      {[](NatsConfig& c) { c.Subject = "minio.>"; }, "LOCAL_NATS_SUBJECT: \"minio.>" + subject},
      {[](NatsConfig& c) { c.Subject = "minio.*.x"; }, "LOCAL_NATS_SUBJECT: \"minio.*.x" + subject},
      {[](NatsConfig& c) { c.Subject = "a..b"; }, "LOCAL_NATS_SUBJECT: \"a..b" + subject},
      {[](NatsConfig& c) { c.Subject = ".a"; }, "LOCAL_NATS_SUBJECT: \".a" + subject},
      {[](NatsConfig& c) { c.Subject = "a b"; }, "LOCAL_NATS_SUBJECT: \"a b" + subject},
      {[](NatsConfig& c) { c.Leases = "a.b"; },
       "LOCAL_NATS_LEASES: \"a.b\" is not a bucket name of letters, digits, \"-\" and \"_\""},
      {[](NatsConfig& c) { c.AckWait = "0"; },
       "LOCAL_NATS_ACK_WAIT: \"0\" is not a whole number of seconds from 1 to 86400"},
      {[](NatsConfig& c) { c.AckWait = "86401"; },
       "LOCAL_NATS_ACK_WAIT: \"86401\" is not a whole number of seconds from 1 to 86400"},
      {[](NatsConfig& c) { c.AckWait = "60s"; },
       "LOCAL_NATS_ACK_WAIT: \"60s\" is not a whole number of seconds from 1 to 86400"},
      {[](NatsConfig& c) { c.RedeliveryDelay = "-1"; },
       "LOCAL_NATS_REDELIVERY_DELAY: \"-1\" is not a whole number of seconds from 0 to 86400"},
      {[](NatsConfig& c) { c.RedeliveryDelay = " 5"; },
       "LOCAL_NATS_REDELIVERY_DELAY: \" 5\" is not a whole number of seconds from 0 to 86400"},
      {[](NatsConfig& c) { c.MaxDeliveries = "0"; },
       "LOCAL_NATS_MAX_DELIVERIES: \"0\" is not a whole number from 1 to 10000"},
      {[](NatsConfig& c) { c.MaxDeliveries = "4294967301"; },
       "LOCAL_NATS_MAX_DELIVERIES: \"4294967301\" is not a whole number from 1 to 10000"},
  };
  for (const Refusal& refusal : refusals) {
    NatsConfig config = minimal();
    refusal.change(config);
    const Result<std::optional<events::NatsOptions>> parsed = parseNatsSetting(config, "");
    ASSERT_FALSE(parsed) << refusal.message;
    EXPECT_EQ(parsed.error().message, refusal.message);
  }
}

}  // namespace
