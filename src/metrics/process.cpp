#include "metrics/process.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace metrics {

namespace {

// The fields of /proc/self/stat after the command name, which is in parentheses and may hold
// blanks: field 3 (the state) comes first.
std::vector<std::string> statFields() {
  std::ifstream file("/proc/self/stat");
  const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return {};
  }
  std::istringstream rest(line.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

std::optional<double> number(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The boot time from /proc/stat's "btime" line, in seconds since the epoch.
std::optional<double> bootTime() {
  std::ifstream file("/proc/stat");
  std::string name;
  double value = 0;
  while (file >> name) {
    if (name == "btime" && file >> value) {
      return value;
    }
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::uint64_t> openFds() {
  std::error_code error;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  if (error || count == 0) {
    return std::nullopt;
  }
  return count - 1;  // the directory's own descriptor, open while it is read
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (statm >> size >> resident) {
    figures.residentBytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  figures.openFds = openFds();
  // Fields 14 and 15 (utime, stime) and 22 (starttime), in clock ticks; index 0 is field 3.
  const std::vector<std::string> fields = statFields();
  if (fields.size() <= 19 || ticks <= 0) {
    return figures;
  }
  const std::optional<double> user = number(fields[11]);
  const std::optional<double> system = number(fields[12]);
  if (user && system) {
    figures.cpuSeconds = (*user + *system) / ticks;
  }
  const std::optional<double> started = number(fields[19]);
  const std::optional<double> booted = bootTime();
  if (started && booted) {
    figures.startTimeSeconds = *booted + *started / ticks;
  }
  return figures;
}

}  // namespace metrics
