#include "settings/sweep_setting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using std::chrono::seconds;

struct Case {
  std::string value;
  std::optional<SweepSetting> expected;  // nullopt: refused
};

TEST(ParseSweepSetting, ValidFormsLimitsAndErrors) {
  const SweepSetting off{};
  const SweepSetting once{true, std::nullopt};
  const auto every = [](seconds pause) { return SweepSetting{true, pause}; };
  const Case cases[] = {
      {"", off},
      {"start", once},
      {"90s", every(seconds(90))},
      {"15m", every(seconds(900))},
      {"6h", every(seconds(6 * 3600))},
      {"10s", every(seconds(10))},       // the shortest
      {"168h", every(seconds(604800))},  // the longest
      {"10080m", every(seconds(604800))},
      {"604800s", every(seconds(604800))},
      {"0010s", every(seconds(10))},
      {"9s", std::nullopt},
      {"0m", std::nullopt},
      {"169h", std::nullopt},
      {"604801s", std::nullopt},
      {"99999999999999999999999h", std::nullopt},  // beyond 64 bits
      {"18446744073709551615h", std::nullopt},     // would overflow when turned into seconds
      {"15", std::nullopt},
      {"m", std::nullopt},
      {"15M", std::nullopt},
      {"15min", std::nullopt},
      {"1h30m", std::nullopt},
      {"1.5h", std::nullopt},
      {"+15m", std::nullopt},
      {"-15m", std::nullopt},
      {" 15m", std::nullopt},
      {"15m ", std::nullopt},
      {"Start", std::nullopt},
      {"start ", std::nullopt},
      {"15d", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<SweepSetting> parsed = parseSweepSetting(c.value);
    if (c.expected) {
      ASSERT_TRUE(parsed) << "'" << c.value << "': " << parsed.error().message;
      EXPECT_EQ(*parsed, *c.expected) << "'" << c.value << "'";
    } else {
      ASSERT_FALSE(parsed) << "'" << c.value << "' is accepted";
      EXPECT_EQ(parsed.error().message,
                "LOCAL_SWEEP: \"" + c.value + "\" is neither \"start\" nor a duration such as 15m");
    }
  }
}

}  // namespace
