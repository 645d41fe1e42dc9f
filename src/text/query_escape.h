// Query escaping, as the local server escapes object keys for its queue targets.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `raw` with a blank as "+" and every byte outside A-Z, a-z, 0-9, "-", "_", "." and "~" as "%XX"
// (upper-case hex digits).
std::string queryEscape(std::string_view raw);

}  // namespace text
