// UTF-8 sequences: which bytes form one well-formed character, and the character they stand for.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// Byte length of the well-formed UTF-8 sequence that `text` (not empty) starts with, or 0 when
// there is none (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8SequenceLength(std::string_view text);

// Whether all of `text` is well-formed UTF-8 ("" is).
bool isValidUtf8(std::string_view text);

// The code point of the well-formed sequence of `length` bytes (utf8SequenceLength, not 0) that
// `text` starts with.
char32_t utf8CodePoint(std::string_view text, std::size_t length);

}  // namespace text
