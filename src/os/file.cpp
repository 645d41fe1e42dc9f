#include "os/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace os {

Error systemError(std::string_view what, int code) {
  return Error{std::string(what) + ": " + std::strerror(code)};
}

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

}  // namespace os
