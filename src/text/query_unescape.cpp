/*
 * Decodes query text in one pass and gives up on the whole text at the first malformed escape.
 */
#include "text/query_unescape.h"

#include "text/hex.h"

namespace text {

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
      // Skips the two digits, and the loop's own step passes the "%": in "%41b" the next byte read
      // is "b".
      k += 2;
    } else {
      return std::nullopt;
    }
  }
  return raw;
}

}  // namespace text
