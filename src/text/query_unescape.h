// The reverse of query escaping, as the local server escapes object keys for its queue targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// `escaped` with each "+" as a blank and each "%XX" (two hex digits of either case) as the byte
// they name; every other byte stays. Nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> queryUnescape(std::string_view escaped);

}  // namespace text
