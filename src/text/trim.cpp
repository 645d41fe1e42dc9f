#include "text/trim.h"

namespace text {

namespace {

// Byte length of the blank that `text` starts with (or ends with, when `atEnd`), else 0.
std::size_t blankLength(std::string_view text, Blanks blanks, bool atEnd) {
  for (std::string_view blank : blanks) {
    if (atEnd ? text.ends_with(blank) : text.starts_with(blank)) {
      return blank.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view trimmed(std::string_view text, Blanks blanks) {
  while (const std::size_t length = blankLength(text, blanks, false)) {
    text.remove_prefix(length);
  }
  while (const std::size_t length = blankLength(text, blanks, true)) {
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace text
