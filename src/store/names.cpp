// Bucket and object name rules.
#include "store/names.h"

#include "store/ascii.h"

#include <algorithm>
#include <array>

#include "store/ascii.h"

namespace store {

namespace {

constexpr std::size_t kMinBucketLength = 3;
constexpr std::size_t kMaxBucketLength = 63;
constexpr std::size_t kMaxObjectNameLength = 1024;

// UTF-8 encodings of the non-ASCII White_Space characters.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Byte length of the white-space character that `text` starts with (or ends with), else 0.
std::size_t spaceLength(std::string_view text, bool atEnd) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(atEnd ? text.back() : text.front())) {
    return 1;
  }
  for (std::string_view space : kUnicodeSpaces) {
    if (atEnd ? text.ends_with(space) : text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

// Four dot-separated runs of digits, whatever their values.
bool looksLikeIpv4(std::string_view name) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t digits =
        std::find_if_not(name.begin(), name.end(), isAsciiDigit) - name.begin();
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
  if (trimSpace(name).empty()) {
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
  const auto isEdge = [strict](char c) {
    return isAsciiLower(c) || isAsciiDigit(c) || (!strict && isAsciiUpper(c));
  };
  const auto isInner = [&](char c) {
    return isEdge(c) || c == '.' || c == '-' || (!strict && (c == '_' || c == ':'));
  };
  const bool badSequence = name.find("..") != std::string_view::npos ||
                           name.find(".-") != std::string_view::npos ||
                           name.find("-.") != std::string_view::npos;
  if (badSequence || !isEdge(name.front()) || !isEdge(name.back()) ||
      !std::all_of(name.begin(), name.end(), isInner)) {
    return fail("Bucket name contains invalid characters");
  }
  return ok();
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte; tighter after some lead bytes
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : low;
    high = lead == 0xED ? 0x9F : high;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : low;
    high = lead == 0xF4 ? 0x8F : high;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

Status checkRegionName(std::string_view region) {
  const bool plain = std::all_of(region.begin(), region.end(), [](char c) {
    return isAsciiAlnum(c) || c == '.' || c == '-' || c == '_';
  });
  if (!plain) {
    return fail("the region \"" + std::string(region) +
                "\" holds a character other than letters, digits, \".\", \"-\" and \"_\"");
  }
  return ok();
}

Status checkCredential(std::string_view credential, std::string_view what) {
  if (std::any_of(credential.begin(), credential.end(), isAsciiControl)) {
    return fail("the " + std::string(what) + " holds a control character");
  }
  return ok();
}

Status checkBucketName(std::string_view name) {
  return checkBucket(name, false);
}

Status checkBucketNameStrict(std::string_view name) {
  return checkBucket(name, true);
}

Status checkObjectName(std::string_view key) {
  if (trimSpace(key).empty()) {
    return fail("Object name cannot be empty");
  }
  if (key.size() > kMaxObjectNameLength) {
    return fail("Object name cannot be longer than 1024 characters");
  }
  if (!isValidUtf8(key)) {
    return fail("Object name with non UTF-8 strings are not supported");
  }
  return ok();
}

std::string_view trimSpace(std::string_view text) {
  while (std::size_t length = spaceLength(text, false)) {
    text.remove_prefix(length);
  }
  while (std::size_t length = spaceLength(text, true)) {
    text.remove_suffix(length);
  }
  return text;
}

Status checkNames(std::string_view bucket, std::string_view key) {
  if (Status valid = checkBucketName(bucket); !valid) {
    return valid;
  }
  return checkObjectName(key);
}

}  // namespace store
