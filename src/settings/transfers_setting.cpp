#include "settings/transfers_setting.h"

#include <charconv>
#include <string>

Result<unsigned> parseTransfersSetting(std::string_view value) {
  if (value.empty()) {
    return 1U;
  }
  unsigned count = 0;
  const char* end = value.data() + value.size();
  // from_chars takes digits only: no sign, no blank; a number too large for unsigned fails.
  const auto [stop, error] = std::from_chars(value.data(), end, count);
  if (error == std::errc() && stop == end && count >= 1 && count <= kMaxTransfers) {
    return count;
  }
  return fail("TARGET_TRANSFERS: \"" + std::string(value) + "\" is not a whole number from 1 to " +
              std::to_string(kMaxTransfers));
}
