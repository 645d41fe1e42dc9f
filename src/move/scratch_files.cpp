#include "move/scratch_files.h"

#include <algorithm>
#include <vector>

#include "move/transfers.h"
#include "os/file.h"
#include "text/ascii.h"

namespace {

constexpr std::string_view kLine = "Scratch files of an earlier run: ";

// "a, b, c".
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    text.append(text.empty() ? "" : ", ").append(item);
  }
  return text;
}

}  // namespace

bool isScratchFileName(std::string_view name) {
  if (!name.starts_with(kScratchFile)) {
    return false;
  }
  name.remove_prefix(kScratchFile.size());
  if (name.empty()) {
    return true;
  }
  if (!name.starts_with('.')) {
    return false;
  }
  const std::string_view number = name.substr(1);
  return !number.empty() && number.front() != '0' &&
         std::ranges::all_of(number, [](char c) { return text::isAsciiDigit(c); });
}

std::optional<std::string> removeOldScratchFiles(const std::string& directory) {
  const Result<os::Removals> removals = os::removeRegularFiles(directory, isScratchFileName);
  if (!removals) {
    return std::string(kLine) + "not looked for: " + removals.error().message;
  }
  if (removals->removed.empty() && removals->failures.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> removed = removals->removed;
  // In the order of their numbers: a shorter name holds a smaller number.
  std::ranges::sort(removed, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string line(kLine);
  if (!removed.empty()) {
    line.append("removed ").append(joined(removed));
  }
  for (const Error& failure : removals->failures) {
    line.append(line.size() == kLine.size() ? "" : "; ").append(failure.message);
  }
  return line;
}
