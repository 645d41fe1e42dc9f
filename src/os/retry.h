// Trying a call again: the pauses between the tries, and the note a retry is told with. Which
// failures are tried again is the caller's to say (store/retryable.h for a store's answers).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "os/timer.h"

namespace os {

inline constexpr int kMaxAttempts = 10;

// min(30 s, 2^exponent s); a negative exponent counts as 0.
std::chrono::milliseconds cappedBackoff(int exponent);

enum class Verdict { done, retry };

// A request that failed in a way that is tried again, told before the pause that precedes its
// next attempt.
struct RetryNote {
  std::string method;
  std::string url;  // as sent, query included (it carries no credentials)
  int attempt = 0;  // the attempt to come, from 2
  int attempts = kMaxAttempts;
  std::chrono::milliseconds pause{};
  std::string reason;  // the failure's text, as the call would report it
};

// Hears of every retry; called on the thread of the request, so it must be thread-safe when the
// requests of several threads are tried again.
using RetryObserver = std::function<void(const RetryNote&)>;

// Hears of each attempt to come before the pause that precedes it: the attempt's number (from 2 to
// the number of attempts) and how long the pause lasts.
using PauseNote = std::function<void(int nextAttempt, std::chrono::milliseconds pause)>;

// Calls `attempt` until it answers done, at most `attempts` times (at least once). After the n-th
// attempt answers retry, the next one starts no earlier than uniform(cappedBackoff(n - 1)) after
// the n-th began (at once if the attempt took longer), and `beforePause`, when set, hears of it.
// After the last attempt one more such pause passes before returning.
void runWithRetries(const Timer& timer, const std::function<Verdict()>& attempt,
                    const PauseNote& beforePause = {}, int attempts = kMaxAttempts);

}  // namespace os
