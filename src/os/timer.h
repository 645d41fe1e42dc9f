// The clock, sleep and randomness that pacing schedules use, replaceable in tests.
#pragma once

#include <chrono>
#include <functional>

#include "os/cancellation.h"

namespace os {

struct Timer {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleepFor;
  // Uniformly random in [0, max].
  std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration max)>
      uniform;

  // steady_clock, a sleep and a per-thread random engine. With `cancellation`, a sleep ends early
  // once it is cancelled; the object must outlive the timer.
  static Timer system(const Cancellation* cancellation = nullptr);
};

}  // namespace os
