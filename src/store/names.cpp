// Bucket and object name rules.
#include "store/names.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace store {

namespace {

constexpr std::size_t kMinBucketLength = 3;
constexpr std::size_t kMaxBucketLength = 63;
constexpr std::size_t kMaxObjectNameLength = 1024;

// Four dot-separated runs of digits, whatever their values.
bool looksLikeIpv4(std::string_view name) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t digits =
        std::find_if_not(name.begin(), name.end(), text::isAsciiDigit) - name.begin();
    if (digits == 0) {
      return false;
    }
    name.remove_prefix(digits);
    if (part < 3) {
      if (!name.starts_with('.')) {
        return false;
      }
      name.remove_prefix(1);
    }
  }
  return name.empty();
}

Status checkBucket(std::string_view name, bool strict) {
  // Tested before the length, so a name of five spaces is reported as empty, not as holding
  // invalid characters.
  if (text::trimmed(name, text::kWhiteSpace).empty()) {
    return fail("Bucket name cannot be empty");
  }
  if (name.size() < kMinBucketLength) {
    return fail("Bucket name cannot be shorter than 3 characters");
  }
  if (name.size() > kMaxBucketLength) {
    return fail("Bucket name cannot be longer than 63 characters");
  }
  if (looksLikeIpv4(name)) {
    return fail("Bucket name cannot be an ip address");
  }
  // Strict mode drops upper-case letters here, and isInner builds on this test, so they are
  // refused in the middle too.
  const auto isEdge = [strict](char c) {
    return text::isAsciiLower(c) || text::isAsciiDigit(c) || (!strict && text::isAsciiUpper(c));
  };
  const auto isInner = [&](char c) {
    return isEdge(c) || c == '.' || c == '-' || (!strict && (c == '_' || c == ':'));
  };
  // Each character of "a.-b" passes isInner, so forbidden neighbours need a search of their own;
  // "a--b" stays allowed.
  const bool badSequence = name.find("..") != std::string_view::npos ||
                           name.find(".-") != std::string_view::npos ||
                           name.find("-.") != std::string_view::npos;
  // front() and back() need a name that is not empty, which the checks above ensure.
  if (badSequence || !isEdge(name.front()) || !isEdge(name.back()) ||
      !std::all_of(name.begin(), name.end(), isInner)) {
    return fail("Bucket name contains invalid characters");
  }
  return ok();
}

}  // namespace

// An empty region passes, as all_of holds for an empty range; a caller that needs one must test
// for that.
Status checkRegionName(std::string_view region) {
  const bool plain = std::all_of(region.begin(), region.end(), [](char c) {
    return text::isAsciiAlnum(c) || c == '.' || c == '-' || c == '_';
  });
  if (!plain) {
    return fail("the region \"" + std::string(region) +
                "\" holds a character other than letters, digits, \".\", \"-\" and \"_\"");
  }
  return ok();
}

// An empty credential passes: only control characters are looked for.
Status checkCredential(std::string_view credential, std::string_view what) {
  if (std::any_of(credential.begin(), credential.end(), text::isAsciiControl)) {
    return fail("the " + std::string(what) + " holds a control character");
  }
  return ok();
}

// "My_Bucket" passes here but fails in checkBucketNameStrict().
Status checkBucketName(std::string_view name) {
  return checkBucket(name, false);
}

Status checkBucketNameStrict(std::string_view name) {
  return checkBucket(name, true);
}

Status checkObjectName(std::string_view key) {
  if (text::trimmed(key, text::kWhiteSpace).empty()) {
    return fail("Object name cannot be empty");
  }
  // The limit counts bytes: 600 letters of two bytes each make 1200 and fail.
  if (key.size() > kMaxObjectNameLength) {
    return fail("Object name cannot be longer than 1024 characters");  // fixed text: keep as is
  }
  if (!text::isValidUtf8(key)) {
    return fail("Object name with non UTF-8 strings are not supported");
  }
  return ok();
}

// When both names are bad, the bucket's error is the one returned.
Status checkNames(std::string_view bucket, std::string_view key) {
  if (Status valid = checkBucketName(bucket); !valid) {
    return valid;
  }
  return checkObjectName(key);
}

}  // namespace store
