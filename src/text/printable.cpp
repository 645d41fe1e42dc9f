#include "text/printable.h"

#include "text/hex.h"
#include "text/utf8.h"

namespace text {

namespace {

// C1 controls, the line and paragraph separators, and the controls of bidirectional text.
bool isInvisibleControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Whether the code point `c` is written escaped.
bool needsEscape(char32_t c) {
  return c < 0x20 || c == 0x7F || isInvisibleControl(c);
}

// The length of the longest start of `text` that prints as it is.
std::size_t plainPrefix(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    const std::size_t length = utf8SequenceLength(rest);
    if (length == 0 || needsEscape(utf8CodePoint(rest, length))) {
      break;
    }
    at += length;
  }
  return at;
}

// Appends the escape of what `text` starts with, a character to escape or a stray byte, and
// returns the number of bytes it stands for.
std::size_t appendEscape(std::string& out, std::string_view text) {
  const std::size_t length = utf8SequenceLength(text);
  if (length == 0) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(text[0]));
    return 1;
  }
  const char32_t c = utf8CodePoint(text, length);
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x80) {
    out += "\\x";
    appendHex(out, static_cast<unsigned char>(c));
  } else {  // the characters to escape all lie below U+10000
    out += "\\u";
    appendHex(out, static_cast<unsigned char>(c >> 8));
    appendHex(out, static_cast<unsigned char>(c & 0xFF));
  }
  return length;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t plain = plainPrefix(text); !text.empty(); plain = plainPrefix(text)) {
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (!text.empty()) {
      text.remove_prefix(appendEscape(out, text));
    }
  }
  return out;
}

bool isPrintable(std::string_view text) {
  return plainPrefix(text) == text.size();
}

}  // namespace text
