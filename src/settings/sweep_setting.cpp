#include "settings/sweep_setting.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace {

constexpr std::chrono::seconds kShortest{10};
constexpr std::chrono::seconds kLongest = std::chrono::hours(168);

std::optional<std::uint64_t> secondsPerUnit(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    default:
      return std::nullopt;
  }
}

// The pause that a duration such as "15m" names; nullopt when the text is none or out of bounds.
std::optional<std::chrono::seconds> durationOf(std::string_view text) {
  if (text.size() < 2) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> unit = secondsPerUnit(text.back());
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars takes digits only: no sign, no blank; a number too large for 64 bits fails.
  if (!unit || error != std::errc() || end != digits.data() + digits.size() ||
      count > static_cast<std::uint64_t>(kLongest.count()) / *unit) {
    return std::nullopt;
  }
  const std::chrono::seconds pause(count * *unit);
  if (pause < kShortest) {
    return std::nullopt;
  }
  return pause;
}

}  // namespace

Result<SweepSetting> parseSweepSetting(std::string_view value) {
  if (value.empty()) {
    return SweepSetting{};
  }
  if (value == "start") {
    return SweepSetting{true, std::nullopt};
  }
  if (std::optional<std::chrono::seconds> pause = durationOf(value)) {
    return SweepSetting{true, pause};
  }
  return fail("LOCAL_SWEEP: \"" + std::string(value) +
              "\" is neither \"start\" nor a duration such as 15m");
}
