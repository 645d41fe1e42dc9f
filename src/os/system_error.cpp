#include "os/system_error.h"

#include <csignal>
#include <cstring>

namespace os {

std::string errorText(int code) {
  // The GNU strerror_r: it returns the text, in `buffer` or a static string of the library.
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);
}

std::string signalText(int signal) {
  if (const char* description = sigdescr_np(signal)) {
    return description;
  }
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return "Real-time signal " + std::to_string(signal - SIGRTMIN);
  }
  return "Unknown signal " + std::to_string(signal);
}

Error systemError(std::string_view what, int code) {
  return Error{std::string(what) + ": " + errorText(code)};
}

}  // namespace os
