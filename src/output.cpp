#include "output.h"

#include <unistd.h>

#include <cerrno>

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string formatMap(const std::map<std::string, std::string>& map) {
  std::string text = "map[";
  const char* separator = "";
  for (const auto& [key, value] : map) {
    text += separator;
    text += key;
    text += ':';
    text += value;
    separator = " ";
  }
  return text + "]";
}

std::string timestamp(const std::tm& localTime) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &localTime);
  return stamp;
}

std::tm localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  return localTime;
}
