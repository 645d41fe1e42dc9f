/*
 * Converts between a byte's two four-bit halves and their digits.
 */
#include "text/hex.h"

#include <string_view>

#include "text/ascii.h"

namespace text {

void appendHex(std::string& text, unsigned char byte, bool upper) {
  const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  text += digits[byte >> 4];
  text += digits[byte & 0x0f];
}

int hexDigitValue(char c) {
  if (isAsciiDigit(c)) {
    return c - '0';
  }
  // Lowering first lets one range serve both cases: 'F' becomes 'f', which gives 15.
  const char lower = asciiLower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

}  // namespace text
