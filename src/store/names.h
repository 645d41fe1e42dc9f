// Bucket and object name rules, checked before any request is sent.
#pragma once

#include <string_view>

#include "result/result.h"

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

// The region of a store that names none: requests are signed for it when a bucket's location is
// not known, and a bucket is created in it without a location constraint.
inline constexpr std::string_view kDefaultRegion = "us-east-1";  // fixed text: keep as is

// A region as requests are signed for and buckets are created in: letters, digits, ".", "-" and
// "_" only, so that it can stand in a header and an XML document as it is. "" is no region.
Status checkRegionName(std::string_view region);

// Fails when `credential` (an access or secret key, named `what` in the text) holds a control
// character, which could end the header it is sent in. The text never shows the key itself.
Status checkCredential(std::string_view credential, std::string_view what);

}  // namespace store
