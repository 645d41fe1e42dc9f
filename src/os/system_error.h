// The texts of system errors and signals, safe to use from any thread (strerror and strsignal
// may share one buffer between threads).
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "result/result.h"

namespace os {

// The system's text for the error number `code`, such as "No such file or directory"; for a
// number it does not know, "Unknown error N".
std::string errorText(int code);

// The system's description of the signal `signal`, such as "Killed"; "Real-time signal N" for the
// Nth real-time signal, "Unknown signal N" for a number that is none.
std::string signalText(int signal);

// The error of a failed system call: "WHAT: <errorText(code)>"; by default the code is the errno
// that the call just left.
Error systemError(std::string_view what, int code = errno);

}  // namespace os
