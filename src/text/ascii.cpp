/*
 * Tests and shifts characters by their place in the ASCII ranges; the case functions rest on the
 * class tests.
 */
#include "text/ascii.h"

#include <algorithm>

namespace text {

char asciiLower(char c) {
  return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

char asciiUpper(char c) {
  return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string asciiLowerCase(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), asciiLower);
  return lowered;
}

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAsciiLower(char c) {
  return c >= 'a' && c <= 'z';
}

bool isAsciiUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool isAsciiAlnum(char c) {
  return isAsciiDigit(c) || isAsciiLower(c) || isAsciiUpper(c);
}

bool isAsciiControl(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // controls.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace text
