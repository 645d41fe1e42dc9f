// Texts from outside (a store's error message, a bad token of the event stream) cut to a length
// that a line can carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The most bytes of one text from outside that a line carries.
inline constexpr std::size_t kExcerptBytes = 256;

// `text` itself when it has at most `most` bytes; otherwise its first `most` bytes, fewer when
// that would split a UTF-8 sequence, followed by "... (N more bytes)" with N the bytes left out.
std::string excerpt(std::string_view text, std::size_t most = kExcerptBytes);

}  // namespace text
