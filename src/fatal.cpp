#include "fatal.h"

#include <unistd.h>

#include <cstdio>

std::string fatalLine(const std::tm& localTime, const std::string& text) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &localTime);
  return std::string(stamp) + " " + text + "\n";
}

void fatalStop(const Error& error) {
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  const std::string line = fatalLine(localTime, error.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(1);
}
