// LOCAL_SWEEP: whether and how often the service sweeps the local store for the objects the
// events missed.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "result/result.h"

struct SweepSetting {
  bool enabled = false;  // false: no sweep at all
  // The pause from the end of one sweep to the start of the next; nullopt: the sweep at start
  // is the only one.
  std::optional<std::chrono::seconds> interval;
  bool operator==(const SweepSetting&) const = default;
};

// Reads a value of LOCAL_SWEEP: "" gives no sweep; "start" one sweep at start; a whole number
// followed by "s", "m" or "h", from 10s to 168h, a sweep at start and then one after every such
// pause. Anything else is an error that names the value.
Result<SweepSetting> parseSweepSetting(std::string_view value);
