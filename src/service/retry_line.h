// What the service tells of a request that is tried again.
#pragma once

#include <string>

#include "os/retry.h"

// The line of a retry: "Retrying METHOD "URL" in S.D s, attempt N of M: REASON".
std::string retryLine(const os::RetryNote& note);

// What every store client of the service hears retries with: each one's line goes to standard
// error, the retry counts for `store` ("local" or "target"), and during start-up the service
// manager's status says what the service waits for.
os::RetryObserver retryReporter(const std::string& store);
