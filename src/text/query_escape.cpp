#include "text/query_escape.h"

#include "text/ascii.h"
#include "text/hex.h"

namespace text {

std::string queryEscape(std::string_view raw) {
  std::string escaped;
  escaped.reserve(raw.size());
  for (const char c : raw) {
    if (isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += c;
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += '%';
      appendHex(escaped, static_cast<unsigned char>(c), /*upper=*/true);
    }
  }
  return escaped;
}

}  // namespace text
