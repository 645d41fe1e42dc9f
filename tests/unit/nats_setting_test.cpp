#include "settings/nats_setting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// URLs whose password or token holds what a list or a URL is split at. The secret reaches the
// client whole and never shows in a printable form or a refusal, whether the list is taken or not.
TEST(ParseNatsSetting, ASecretNeverShowsWhateverItHolds) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;  // the password or token of each server
    std::size_t servers;               // 0: refused
  };
  const Case cases[] = {
      {"nats://user:KWXZ,PASS42@host:4222", {"KWXZ,PASS42"}, 1},
      {"nats://user:KWXZ,PASS42@host:99999", {"KWXZ,PASS42"}, 0},
      {"nats://user:KWXZ,PASS42@ho st", {"KWXZ,PASS42"}, 0},
      {"nats://user:ATSIGN@SECRET77@host", {"ATSIGN@SECRET77"}, 1},
      {"nats://user:PCT%2CSECRET99@host", {"PCT%2CSECRET99"}, 1},
      {"nats://user:COLON:SECRET55@host", {"COLON:SECRET55"}, 1},
      {"nats://user:BLANK SECRET66@host", {"BLANK SECRET66"}, 1},
      {"nats://user:FIRST,SECRET11@a:4222,nats://user:SECOND,SECRET22@b:4223",
       {"FIRST,SECRET11", "SECOND,SECRET22"},
       2},
      {"nats://user:FIRST,SECRET11@a:4222,tls://user:SECOND,SECRET22@b",
       {"FIRST,SECRET11", "SECOND,SECRET22"},
       0},
      {"nats://TOKEN,SECRET33@host", {"TOKEN,SECRET33"}, 1},
      {"nats://TOKEN,SECRET33@host:0", {"TOKEN,SECRET33"}, 0},
      {"nats://user:SIXV6,SECRET44@[::1]:4222", {"SIXV6,SECRET44"}, 1},
      {"nats://user:SIXV6,SECRET44@[::1", {"SIXV6,SECRET44"}, 0},
      {"http://user:KWXZ,PASS42@host", {"KWXZ,PASS42"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    NatsConfig config = minimal();
    config.Url = c.url;
    const Result<std::optional<events::NatsOptions>> parsed = parseNatsSetting(config, "");
    std::string shown;
    if (c.servers == 0) {
      ASSERT_FALSE(parsed);
      shown = parsed.error().message;
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message;
      const std::vector<events::NatsServer>& servers = (*parsed)->servers;
      ASSERT_EQ(servers.size(), c.servers);
      for (std::size_t k = 0; k < servers.size(); ++k) {
        EXPECT_NE(servers[k].url.find(c.secrets[k] + "@"), std::string::npos) << servers[k].url;
      }
      shown = events::printableServers(servers);
    }
    shown += " " + events::printableServers(c.url);
    for (const std::string& secret : c.secrets) {
      // Each word of the secret, so that a piece split off it shows too.
      for (std::size_t at = 0; at < secret.size();) {
        const std::size_t end = secret.find_first_of(",@%: ", at);
        const std::string word = secret.substr(at, end - at);
        if (word.size() >= 4) {
          EXPECT_EQ(shown.find(word), std::string::npos) << shown;
        }
        at = end == std::string::npos ? secret.size() : end + 1;
      }
    }
  }
}

}  // namespace
