/*
 * Sorts failed answers into those worth another try and the rest, by exact comparison of either
 * the HTTP status or the case-sensitive error code; an empty or unlisted code is not retried.
 */
#include "store/retryable.h"

#include <algorithm>
#include <array>

namespace store {

bool isRetryableStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool isRetryableCode(std::string_view code) {
  constexpr std::array<std::string_view, 10> kCodes = {
      "RequestError",          "RequestTimeout",   "Throttling",    "ThrottlingException",
      "RequestLimitExceeded",  "RequestThrottled", "InternalError", "ExpiredToken",
      "ExpiredTokenException", "SlowDown"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

}  // namespace store
