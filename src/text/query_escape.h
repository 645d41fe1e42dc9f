// Query escaping and its reverse, as the local server escapes object keys for its queue targets
// and a store names the keys of a listing answered with encoding-type=url.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Whether `c` is one of the bytes that every escape keeps as it is: A-Z, a-z, 0-9, "-", "_", "."
// and "~".
bool isUnreserved(char c);

// `raw` with a blank as "+" and every byte that is not unreserved (isUnreserved) as "%XX"
// (upper-case hex digits).
std::string queryEscape(std::string_view raw);

// `escaped` with each "+" as a blank and each "%XX" (two hex digits of either case) as the byte
// they name; every other byte stays. Nullopt when a "%" is not followed by two hex digits.
// queryUnescape(queryEscape(raw)) is `raw` for every `raw`.
std::optional<std::string> queryUnescape(std::string_view escaped);

}  // namespace text
