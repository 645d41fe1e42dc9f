/*
 * Escapes and unescapes query text byte by byte, each in a single pass into a new string.
 */
#include "text/query_escape.h"

#include "text/ascii.h"
#include "text/hex.h"

namespace text {

bool isUnreserved(char c) {
  return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string queryEscape(std::string_view raw) {
  std::string escaped;
  escaped.reserve(raw.size());
  for (const char c : raw) {
    if (isUnreserved(c)) {
      escaped += c;
    } else if (c == ' ') {
      escaped += '+';
    } else {
      // A "+" in the input becomes "%2B", which keeps it apart from the "+" written for a blank.
      escaped += '%';
      appendHex(escaped, static_cast<unsigned char>(c), /*upper=*/true);
    }
  }
  return escaped;
}

std::optional<std::string> queryUnescape(std::string_view escaped) {
  std::string raw;
  raw.reserve(escaped.size());
  for (std::size_t k = 0; k < escaped.size(); ++k) {
    const char c = escaped[k];
    if (c == '+') {
      raw += ' ';
    } else if (c != '%') {
      raw += c;
    } else if (k + 2 < escaped.size() && hexDigitValue(escaped[k + 1]) >= 0 &&
               hexDigitValue(escaped[k + 2]) >= 0) {
      raw += static_cast<char>(hexDigitValue(escaped[k + 1]) * 16 + hexDigitValue(escaped[k + 2]));
      k += 2;
    } else {
      return std::nullopt;
    }
  }
  return raw;
}

}  // namespace text
