// File-system calls and their errors.
#pragma once

#include <string_view>

#include "result.h"

namespace sys {

// The error of the system call that just failed: "WHAT: <system text for errno>".
Error systemError(std::string_view what);

// Writes all of `bytes` to `fd`, continuing after short writes and interruptions. A failed write
// (a full disk, a file-size limit) is an error "WHAT: <system text>".
Status writeAll(int fd, std::string_view bytes, std::string_view what);

}  // namespace sys
