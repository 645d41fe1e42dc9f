/*
 * Runs gpg on a key file, gathers its output into one string and cuts that into records and
 * fields. Both are views into the listing, so its string must outlive them.
 */
#include "key/key_listing.h"

#include <fcntl.h>

#include "os/runner.h"
#include "os/system_error.h"
#include "os/unique_fd.h"

Result<std::string> listKeyFile(const std::string& keyFile, const os::Cancellation* giveUp) {
  // gpg tells nothing of a file it cannot open but its exit status.
  const os::UniqueFd readable(::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable) {
    return std::unexpected(os::systemError("open " + keyFile));
  }
  std::string colons;
  const Status listed = os::run(
      "gpg", {"--batch", "--with-colons", "--show-keys", "--", keyFile},
      [](os::StdinWriter&) { return ok(); },
      [&](std::string_view bytes) {
        colons += bytes;
        return ok();
      },
      giveUp);
  // Any output outweighs a failed run, and an exit status without output gives an empty listing.
  if (!listed && colons.empty() && !listed.error().message.starts_with("exit status ")) {
    return std::unexpected(listed.error());
  }
  return colons;
}

std::vector<std::string_view> colonRecords(std::string_view colons) {
  std::vector<std::string_view> records;
  while (!colons.empty()) {
    const size_t end = std::min(colons.find('\n'), colons.size());
    records.push_back(colons.substr(0, end));
    // Without a final line feed `end` is already the size, and removing one more would overrun the
    // view.
    colons.remove_prefix(std::min(end + 1, colons.size()));
  }
  return records;
}

std::string_view colonField(std::string_view record, int index) {
  for (int i = 0; i < index; ++i) {
    const size_t colon = record.find(':');
    if (colon == std::string_view::npos) {
      return {};
    }
    record.remove_prefix(colon + 1);
  }
  // In "fpr::AB:" index 2 drops two colons, leaving "AB:", and gives "AB".
  return record.substr(0, record.find(':'));
}
