// Errors of system calls, and whole writes to files.
#pragma once

#include <cerrno>
#include <string_view>

#include "result.h"

namespace os {

// The error of a failed system call: "WHAT: <system text for code>"; by default the code is the
// errno that the call just left.
Error systemError(std::string_view what, int code = errno);

// Writes all of `bytes` to `fd`, continuing after short writes and interruptions. A failed write
// (a full disk, a file-size limit) is an error "WHAT: <system text>".
Status writeAll(int fd, std::string_view bytes, std::string_view what);

}  // namespace os
