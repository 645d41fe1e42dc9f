// The fatal stop: how every unhandled failure ends the service.
#pragma once

#include <ctime>
#include <string>

#include "result/result.h"

// "YYYY/MM/DD HH:MM:SS text" for the given local time, the text made printable (output.h) so
// that it stays one line.
std::string fatalLine(const std::tm& localTime, const std::string& text);

// Writes one time-stamped line with the error's text to standard error and exits with status 1
// at once, running no clean-up.
[[noreturn]] void fatalStop(const Error& error);
