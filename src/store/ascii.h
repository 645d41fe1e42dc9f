// ASCII text helpers for protocol texts: header names, host names, S3 documents. They never
// depend on the locale, and bytes above 0x7f pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace store {

// `c` with A-Z turned into a-z.
char asciiLower(char c);

// `text` with A-Z turned into a-z.
std::string asciiLowerCase(std::string_view text);

// `text` without the characters of `blanks` at either end.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t\r\n");

}  // namespace store
