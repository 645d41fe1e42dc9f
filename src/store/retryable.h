// Which failed answers of a store are tried again (os/retry.h tries them).
#pragma once

#include <string_view>

namespace store {

// Statuses that signal a passing overload or outage: 429, 500, 502, 503, 504.
bool isRetryableStatus(int status);

// S3 error codes of transient failures (throttling, timeouts, internal errors, expired tokens).
bool isRetryableCode(std::string_view code);

}  // namespace store
