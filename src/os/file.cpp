#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/system_error.h"

namespace os {

Status writeAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return std::unexpected(systemError(what));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO for writing would wait for a reader.
  const int checkedFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), checkedFlags, mode));
  if (!fd) {
    return std::unexpected(systemError("open " + path));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(systemError("stat " + path));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail("open " + path + ": not a regular file");
  }
  if (info.st_nlink > 1) {
    return fail("open " + path + ": the file has another link");
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(systemError("open " + path));
  }
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(systemError("truncate " + path));
  }
  return fd;
}

}  // namespace os
