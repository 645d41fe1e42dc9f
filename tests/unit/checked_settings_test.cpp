#include "settings/checked_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

TEST(ParseSettings, EveryParsedValueComesBackBesideTheRecord) {
  AppConfig config;
  config.TargetS3.Endpoint = "target:9000";
  config.Sweep = "15m";
  config.Transfers = "4";
  config.MetricsListen = "127.0.0.1:9464";
  config.Nats.Url = "nats://127.0.0.1:4222";
  config.Nats.Stream = "EVENTS";
  config.Nats.Subject = "minio.events";
  config.Key.Fingerprint = "abcd " + std::string(36, 'e');
  const Result<CheckedSettings> settings = parseSettings(config);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->config.TargetS3.Endpoint, "target:9000");
  EXPECT_EQ(settings->sweep, (SweepSetting{true, std::chrono::minutes(15)}));
  EXPECT_EQ(settings->transfers, 4U);
  ASSERT_TRUE(settings->metricsAt);
  EXPECT_EQ(settings->metricsAt->port, 9464);
  ASSERT_TRUE(settings->nats);
  EXPECT_EQ(settings->nats->stream, "EVENTS");
  EXPECT_EQ(settings->pinned, "ABCD" + std::string(36, 'E'));
}

TEST(ParseSettings, NothingSetMeansOneTransferNoSweepNoEndpointTheListenStreamAndNoPin) {
  const Result<CheckedSettings> settings = parseSettings(AppConfig{});
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_FALSE(settings->sweep.enabled);
  EXPECT_EQ(settings->transfers, 1U);
  EXPECT_FALSE(settings->metricsAt);
  EXPECT_FALSE(settings->nats);
  EXPECT_FALSE(settings->pinned);
}

// Each bad value alone is refused with its variable's text; with several, the first in start-up's
// order is the one told.
TEST(ParseSettings, TheFirstBadValueInStartUpsOrderIsTheError) {
  struct Case {
    std::string name;
    std::function<void(AppConfig&)> spoil;
    std::string variable;
  };
  const std::function<void(AppConfig&)> badSweep = [](AppConfig& c) { c.Sweep = "often"; };
  const std::function<void(AppConfig&)> badTransfers = [](AppConfig& c) { c.Transfers = "0"; };
  const std::function<void(AppConfig&)> badMetrics = [](AppConfig& c) {
    c.MetricsListen = "localhost:1";
  };
  const std::function<void(AppConfig&)> badNats = [](AppConfig& c) { c.Nats.Url = "nats://h"; };
  const std::function<void(AppConfig&)> badPin = [](AppConfig& c) { c.Key.Fingerprint = "12"; };
  const Case cases[] = {
      {"sweep", badSweep, "LOCAL_SWEEP"},
      {"transfers", badTransfers, "TARGET_TRANSFERS"},
      {"metrics", badMetrics, "METRICS_LISTEN"},
      {"nats", badNats, "LOCAL_NATS_STREAM"},
      {"pin", badPin, "GPG_KEY_FINGERPRINT"},
      {"pin and transfers",
       [&](AppConfig& c) {
         badPin(c);
         badTransfers(c);
       },
       "TARGET_TRANSFERS"},
      {"nats and metrics",
       [&](AppConfig& c) {
         badNats(c);
         badMetrics(c);
       },
       "METRICS_LISTEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config;
    c.spoil(config);
    const Result<CheckedSettings> settings = parseSettings(config);
    ASSERT_FALSE(settings);
    EXPECT_TRUE(settings.error().message.starts_with(c.variable)) << settings.error().message;
  }
}

}  // namespace
