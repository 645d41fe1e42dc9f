// S3 error documents and HTTP statuses turned into the code and text a failure reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result/result.h"
#include "store/http.h"

namespace store {

// Describes a failed answer as an error whose message is never empty and whose code is the S3
// error code such as "NoSuchKey", empty when none is known. `body` is the answer's <Error>
// document, or empty or anything else (HEAD answers carry none). The code is the document's, or
// else derived from the status (404: NoSuchKey when `aboutObject`, NoSuchBucket otherwise; 403:
// AccessDenied). The message is the document's when not empty; otherwise "Access Denied." for
// AccessDenied or 403, the missing-key or missing-bucket text for NoSuchKey or NoSuchBucket, else
// the code, else the status line such as "503 Service Unavailable".
Error describeFailure(int status, std::string_view body, bool aboutObject);

// describeFailure of the answer's status and body.
Error failureOf(const Response& answer, bool aboutObject);

// `answer` when it is a response with status `expected`; else its transport error, or the failure
// the response reports (failureOf).
Result<Response> expectStatus(Result<Response> answer, int expected, bool aboutObject);

// The failure carried by a 200 answer whose body is an <Error> document, as above but without a
// status to fall back on; nullopt for any other body.
std::optional<Error> errorInSuccessBody(std::string_view body);

}  // namespace store
