/*
 * Pins which HTTP statuses and error codes count as worth another try, with examples on both sides
 * of each predicate.
 */
#include "store/retryable.h"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(Retryable, StatusesAndCodes) {
  for (int status : {429, 500, 502, 503, 504}) {
    EXPECT_TRUE(isRetryableStatus(status)) << status;
  }
  for (int status : {0, 200, 204, 400, 403, 404, 409, 501, 505}) {
    EXPECT_FALSE(isRetryableStatus(status)) << status;
  }
  for (const char* code : {"RequestError", "RequestTimeout", "Throttling", "ThrottlingException",
                           "RequestLimitExceeded", "RequestThrottled", "InternalError",
                           "ExpiredToken", "ExpiredTokenException", "SlowDown"}) {
    EXPECT_TRUE(isRetryableCode(code)) << code;
  }
  // Matching is exact: "slowdown" differs from "SlowDown" in case, "InternalErrors" has one letter
  // too many, and an empty code does not count.
  for (const char* code : {"", "slowdown", "AccessDenied", "NoSuchKey", "InternalErrors",
                           "SignatureDoesNotMatch", "XAmzContentSHA256Mismatch"}) {
    EXPECT_FALSE(isRetryableCode(code)) << code;
  }
}

}  // namespace
}  // namespace store
