/*
 * Writes a timestamped error to stderr, flushes it and ends the process with _exit(1), which skips
 * destructors and atexit handlers.
 */
#include "fatal.h"

#include <unistd.h>

#include <cstdio>

#include "output.h"

std::string fatalLine(const std::tm& localTime, const std::string& text) {
  return timestamp(localTime) + " " + printable(text) + "\n";
}

void fatalStop(const Error& error) {
  const std::string line = fatalLine(localTimeNow(), error.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(1);
}
