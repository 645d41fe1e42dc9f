#include "store/ascii.h"

#include <algorithm>

namespace store {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

void appendHex(std::string& text, unsigned char byte, bool upper) {
  const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  text += digits[byte >> 4];
  text += digits[byte & 0x0f];
}

int hexDigitValue(char c) {
  if (isAsciiDigit(c)) {
    return c - '0';
  }
  const char lower = asciiLower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

char asciiUpper(char c) {
  return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view trimmed(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace store
