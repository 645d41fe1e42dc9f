// Whole writes to files, and files the service owns alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "os/unique_fd.h"
#include "result.h"

namespace os {

// Writes all of `bytes` to `fd`, continuing after short writes and interruptions. A failed write
// (a full disk, a file-size limit) is an error "WHAT: <system text>".
Status writeAll(int fd, std::string_view bytes, std::string_view what);

// Opens `path` with `flags` (O_TRUNC included) and `mode` as a file the service owns alone: a
// symbolic link at `path` is not followed ("open PATH: Too many levels of symbolic links"), and
// anything but a regular file ("open PATH: not a regular file") or a file with a second hard link
// ("open PATH: the file has another link") is refused before a byte of it is changed. O_TRUNC
// takes effect only after these checks.
Result<UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode = 0);

}  // namespace os
