// Bucket and object name rules, checked before any request is sent.
#pragma once

#include <string_view>

#include "result.h"

namespace store {

// Relaxed bucket rules that reading accepts: 3 to 63 characters of letters (either case), digits,
// ".", "-", "_" and ":", a letter or digit first and last, no "..", ".-" or "-.", and not shaped
// like an IPv4 address.
Status checkBucketName(std::string_view name);

// The S3 rules for creating a bucket: as above but only lower-case letters, digits, "." and "-".
Status checkBucketNameStrict(std::string_view name);

// An object key: not blank, at most 1024 bytes, valid UTF-8.
Status checkObjectName(std::string_view key);

// The bucket name by the relaxed rules, then the object key.
Status checkNames(std::string_view bucket, std::string_view key);

// `text` without leading and trailing white space (ASCII and Unicode White_Space characters).
std::string_view trimSpace(std::string_view text);

}  // namespace store
