/*
 * Formats the last line a failing service prints, then leaves through _exit, past destructors and
 * atexit handlers.
 */
#include "service/fatal.h"

#include <unistd.h>

#include "output/output.h"
#include "text/printable.h"

std::string fatalLine(const std::tm& localTime, const std::string& text) {
  return timestamp(localTime) + " " + text::printable(text) + "\n";
}

void fatalStop(const Error& error) {
  printLastLine(fatalLine(localTimeNow(), error.message));
  _exit(1);
}
