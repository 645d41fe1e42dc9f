// Which failed answers are tried again, and the pauses between the tries.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "os/timer.h"

namespace store {

inline constexpr int kMaxAttempts = 10;

// min(30 s, 2^exponent s); a negative exponent counts as 0.
std::chrono::milliseconds cappedBackoff(int exponent);

// Statuses that signal a passing overload or outage: 429, 500, 502, 503, 504.
bool isRetryableStatus(int status);

// S3 error codes of transient failures (throttling, timeouts, internal errors, expired tokens).
bool isRetryableCode(std::string_view code);

enum class Verdict { done, retry };

// Hears of each attempt to come before the pause that precedes it: the attempt's number (from 2 to
// the number of attempts) and how long the pause lasts.
using PauseNote = std::function<void(int nextAttempt, std::chrono::milliseconds pause)>;

// Calls `attempt` until it answers done, at most `attempts` times (at least once). After the n-th
// attempt answers
// retry, the next one starts no earlier than uniform(cappedBackoff(n - 1)) after the n-th began
// (at once if the attempt took longer), and `beforePause`, when set, hears of it. After the last
// attempt one more such pause passes before returning.
void runWithRetries(const os::Timer& timer, const std::function<Verdict()>& attempt,
                    const PauseNote& beforePause = {}, int attempts = kMaxAttempts);

}  // namespace store
