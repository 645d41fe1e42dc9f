// Trimming: a text without the blanks at either end, for a set of blanks each caller names.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace text {

// A set of blank characters, each given as its UTF-8 bytes (none empty).
using Blanks = std::span<const std::string_view>;

// Blank and tab, the white space between the items of a list such as NO_PROXY.
inline constexpr std::array<std::string_view, 2> kSpaceAndTab = {" ", "\t"};

// Blank, tab, carriage return and line feed: what surrounds an HTTP header's name and value and
// the fields of an S3 document.
inline constexpr std::array<std::string_view, 4> kLineBlanks = {" ", "\t", "\r", "\n"};

// Every Unicode White_Space character: the ASCII ones (tab to carriage return, blank) and the
// others in their UTF-8 encodings.
inline constexpr std::array<std::string_view, 25> kWhiteSpace = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// `text` without any of `blanks` at either end.
std::string_view trimmed(std::string_view text, Blanks blanks);

}  // namespace text
