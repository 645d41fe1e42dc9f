#include "os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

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

Status readRegion(int fd, std::uint64_t offset, std::uint64_t length,
                  const std::function<Status(std::string_view)>& take) {
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)));
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return fail(got == 0 ? "unexpected end of file" : errorText(errno));
    }
    if (Status taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !taken) {
      return taken;
    }
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return ok();
}

Status punchHole(int fd, std::uint64_t offset, std::uint64_t length) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) != 0) {
    return fail(errorText(errno));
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

Result<Removals> removeRegularFiles(const std::string& directory,
                                    const std::function<bool(std::string_view name)>& chosen) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(systemError("open " + directory));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(fd), ::closedir);
  if (!entries) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(systemError("open " + directory, code));
  }
  Removals removals;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(systemError("read " + directory));
      }
      return removals;
    }
    const std::string name = entry->d_name;
    struct stat info {};
    if (!chosen(name) || ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_nlink != 1) {
      continue;
    }
    // unlinkat removes the entry itself: had a link taken the file's place meanwhile, the link
    // would go, never what it points to.
    if (::unlinkat(fd, name.c_str(), 0) == 0) {
      removals.removed.push_back(name);
    } else {
      removals.failures.push_back(systemError("remove " + name));
    }
  }
}

}  // namespace os
