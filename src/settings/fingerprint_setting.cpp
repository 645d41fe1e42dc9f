/*
 * Brings a fingerprint to one spelling, so that later comparisons can be made on plain text.
 */
#include "settings/fingerprint_setting.h"

#include <algorithm>

#include "text/ascii.h"

namespace {

// Lower-case digits fail here, so the caller must upper-case first.
bool isUpperHexDigit(char c) {
  return text::isAsciiDigit(c) || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::string> normalizeFingerprint(std::string_view value) {
  std::string digits;
  for (char c : value) {
    if (c != ' ') {
      digits += text::asciiUpper(c);
    }
  }
  // Lengths are counted after the blanks are gone: ten groups of four give 40. Only the space is
  // dropped, so a tab stays in and is refused.
  if ((digits.size() != 40 && digits.size() != 64) ||
      !std::ranges::all_of(digits, isUpperHexDigit)) {
    return fail(
        "GPG_KEY_FINGERPRINT must be a full fingerprint of 40 or 64 hexadecimal digits, "
        "not \"" +
        std::string(value) + "\"");
  }
  return digits;
}
