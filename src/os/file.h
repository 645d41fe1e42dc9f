// Whole writes to files, files the service owns alone, and the removal of files by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/unique_fd.h"
#include "result/result.h"

namespace os {

// Writes all of `bytes` to `fd`, continuing after short writes and interruptions. A failed write
// (a full disk, a file-size limit) is an error "WHAT: <system text>".
Status writeAll(int fd, std::string_view bytes, std::string_view what);

// Reads the `length` bytes at `offset` of the file open at `fd` with pread (its file offset never
// moves), passing them to `take` in pieces of at most 1 MiB, in order, until it first fails.
// Fails with the system's text, "unexpected end of file" when the file ends first, or `take`'s
// error.
Status readRegion(int fd, std::uint64_t offset, std::uint64_t length,
                  const std::function<Status(std::string_view)>& take);

// Gives the file system back the blocks of `length` bytes at `offset` in the file open for
// writing at `fd` (a hole: the range reads as zeros from now on); the file's size and its other
// bytes stay. Fails with the system's text ("Operation not supported" where the file system
// cannot punch holes).
Status punchHole(int fd, std::uint64_t offset, std::uint64_t length);

// Opens `path` with `flags` (O_TRUNC included) and `mode` as a file the service owns alone: a
// symbolic link at `path` is not followed ("open PATH: Too many levels of symbolic links"), and
// anything but a regular file ("open PATH: not a regular file") or a file with a second hard link
// ("open PATH: the file has another link") is refused before a byte of it is changed. O_TRUNC
// takes effect only after these checks.
Result<UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode = 0);

// What removeRegularFiles did: the names removed, in the directory's order, and an error
// "remove NAME: <system text>" for each file that stayed.
struct Removals {
  std::vector<std::string> removed;
  std::vector<Error> failures;
};

// Removes every regular file in `directory` whose name `chosen` accepts and that has no other
// hard link (as openRegularFile makes them), never through a link: each entry is looked at
// without following a symbolic link and removed by its name in the directory, so a link, a
// directory or any other kind of file stays. A directory that cannot be
// read is an error "open DIRECTORY: <system text>" or "read DIRECTORY: <system text>".
Result<Removals> removeRegularFiles(const std::string& directory,
                                    const std::function<bool(std::string_view name)>& chosen);

}  // namespace os
