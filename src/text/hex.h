// Hexadecimal digits: writing a byte as two digits and reading one digit back.
#pragma once

#include <string>

namespace text {

// Appends the two hexadecimal digits of `byte` to `text`, lower-case unless `upper`.
void appendHex(std::string& text, unsigned char byte, bool upper = false);

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
int hexDigitValue(char c);

}  // namespace text
