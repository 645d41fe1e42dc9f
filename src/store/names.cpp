// Bucket and object name rules.
#include "store/names.h"

#include <array>
#include <cstdint>

namespace store {

namespace {

// UTF-8 encodings of the non-ASCII White_Space characters.
constexpr std::array<std::string_view, 15> kUnicodeSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028"};
constexpr std::array<std::string_view, 4> kMoreUnicodeSpaces = {"\u2029", "\u202F", "\u205F",
                                                                "\u3000"};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that `text` starts with (ends with, when `atEnd`), or 0.
std::size_t spaceLength(std::string_view text, bool atEnd) {
  if (text.empty()) {
    return 0;
  }
  if (isAsciiSpace(atEnd ? text.back() : text.front())) {
    return 1;
  }
  for (const auto* list : {&kUnicodeSpaces[0], &kMoreUnicodeSpaces[0]}) {
    (void)list;
  }
  auto matches = [&](std::string_view space) {
    return atEnd ? text.ends_with(space) : text.starts_with(space);
  };
  for (std::string_view space : kUnicodeSpaces) {
    if (matches(space)) {
      return space.size();
    }
  }
  for (std::string_view space : kMoreUnicodeSpaces) {
    if (matches(space)) {
      return space.size();
    }
  }
  return 0;
}
