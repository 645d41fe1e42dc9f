// Full-jitter exponential backoff, measured from the start of each attempt.
#include "os/retry.h"

#include <algorithm>

namespace os {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kBackoffCap{30};

// What is left of the time until `deadline`; zero once it has passed.
Clock::duration remainingUntil(const Timer& timer, Clock::time_point deadline) {
  return std::max(Clock::duration::zero(), deadline - timer.now());
}

}  // namespace

std::chrono::milliseconds cappedBackoff(int exponent) {
  // 2^5 s already passes the cap, so larger exponents never need to be computed.
  const int bounded = std::clamp(exponent, 0, 5);
  return std::min<std::chrono::milliseconds>(kBackoffCap, std::chrono::seconds(1LL << bounded));
}

void runWithRetries(const Timer& timer, const std::function<Verdict()>& attempt,
                    const PauseNote& beforePause, int attempts) {
  for (int tried = 1;; ++tried) {
    const Clock::time_point started = timer.now();
    if (attempt() == Verdict::done) {
      return;
    }
    const Clock::duration pause =
        remainingUntil(timer, started + timer.uniform(cappedBackoff(tried - 1)));
    if (beforePause && tried < attempts) {
      beforePause(tried + 1, std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    }
    if (pause > Clock::duration::zero()) {
      timer.sleepFor(pause);
    }
    if (tried >= attempts) {
      return;
    }
  }
}

}  // namespace os
