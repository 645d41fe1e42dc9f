// Printable text: what may stand within one line the service prints.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `text` as it may be printed within one line: every character that could end the line, drive a
// terminal or reorder what is shown is written as a visible escape. LF, CR and TAB become \n, \r
// and \t, the other C0 controls and DEL \xNN; the C1 controls, the line and paragraph separators
// and the bidirectional controls \uNNNN; a byte that is not part of valid UTF-8 \xNN. Everything
// else, UTF-8 included, is unchanged. Every line the service prints goes through it, since names,
// metadata and the stores' texts come from outside.
std::string printable(std::string_view text);

// Whether printable(`text`) is `text` itself: nothing in it needs an escape.
bool isPrintable(std::string_view text);

}  // namespace text
