// ASCII character classes and case for protocol texts: header names, host names, S3 documents.
// They never depend on the locale, and bytes above 0x7f pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `c` with A-Z turned into a-z.
char asciiLower(char c);

// `c` with a-z turned into A-Z.
char asciiUpper(char c);

// `text` with A-Z turned into a-z.
std::string asciiLowerCase(std::string_view text);

// The character classes of ASCII: 0-9, a-z, A-Z, letters and digits, and the control bytes
// (0x00 to 0x1f and 0x7f). Bytes above 0x7f belong to none of them.
bool isAsciiDigit(char c);
bool isAsciiLower(char c);
bool isAsciiUpper(char c);
bool isAsciiAlnum(char c);
bool isAsciiControl(char c);

}  // namespace text
