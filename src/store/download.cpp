// Download of an object into a local file through a resumable part file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/file.h"
#include "os/system_error.h"
#include "os/unique_fd.h"
#include "store/client.h"
#include "store/names.h"
#include "store/s3error.h"
#include "text/ascii.h"
#include "text/hex.h"

namespace store {

namespace {

// The entity tag as a file-name part: only letters, digits and "-" are kept verbatim, so a tag
// sent by the server can never name another directory.
std::string fileSafe(std::string_view eTag) {
  std::string safe;
  for (unsigned char c : eTag) {
    if (c == '"') {
      continue;
    }
    if (text::isAsciiAlnum(static_cast<char>(c)) || c == '-') {
      safe += static_cast<char>(c);
    } else {
      safe += '%';
      text::appendHex(safe, c);
    }
  }
  return safe;
}

// Fills the part file open at `fd` with the object, resuming from its current length; `written`
// ends as the part file's length.
Status fillPartFile(Client& client, const Call& head, int fd, const std::string& partPath,
                    const std::string& eTag, std::uint64_t size, std::uint64_t& written) {
  struct stat part {};
  if (::fstat(fd, &part) != 0) {
    return std::unexpected(os::systemError("stat " + partPath));
  }
  written = static_cast<std::uint64_t>(part.st_size);
  if (written > size) {
    return fail("part file " + partPath + " is longer than the object");
  }
  if (written == size) {
    return ok();
  }
  Call get = head;
  get.method = "GET";
  const std::uint64_t resumedFrom = written;
  if (resumedFrom > 0) {
    // Only the version the part file belongs to may be resumed; a newer one answers 412.
    get.headers.push_back({"If-Match", eTag});
    get.headers.push_back({"Range", "bytes=" + std::to_string(resumedFrom) + "-"});
  }
  // One answer brings at most the whole object, also when it ignores the range.
  std::uint64_t received = 0;
  const BodySink sink = [&](std::string_view chunk) -> Status {
    if (chunk.size() > size - received) {
      return fail("the store sent more than the " + std::to_string(size) + " bytes of " + head.key);
    }
    received += chunk.size();
    written += chunk.size();
    return os::writeAll(fd, chunk, "write " + partPath);
  };
  auto answer = client.execute(get, &sink);
  if (answer && answer->status == 200 && resumedFrom > 0) {
    // The server sent the whole object instead of the range: start the file over.
    if (::ftruncate(fd, 0) != 0) {
      return std::unexpected(os::systemError("truncate " + partPath));
    }
    written = 0;
    received = 0;
    get.headers.clear();
    answer = client.execute(get, &sink);
  }
  if (!answer) {
    return std::unexpected(answer.error());
  }
  if (answer->status != 200 && answer->status != 206) {
    return std::unexpected(failureOf(*answer, true));
  }
  return ok();
}

}  // namespace

Status Client::downloadObject(std::string_view bucket, std::string_view key,
                              const std::string& filePath, std::uint64_t maxSize) {
  struct stat destination {};
  if (::stat(filePath.c_str(), &destination) == 0 && S_ISDIR(destination.st_mode)) {
    return fail("fileName is a directory.");  // fixed text: keep as is
  }
  if (Status valid = checkNames(bucket, key); !valid) {
    return valid;
  }

  const Call head = objectCall("HEAD", bucket, key);
  auto info = expectStatus(execute(head), 200, true);
  if (!info) {
    return std::unexpected(info.error());
  }
  const std::optional<std::uint64_t> stated = info->contentLength();
  if (!stated) {
    return fail("the store gave no valid size for " + std::string(key));
  }
  const std::uint64_t size = *stated;
  if (size > maxSize) {
    return fail("the object " + std::string(key) + " is " + std::to_string(size) +
                " bytes, more than the " + std::to_string(maxSize) + " allowed");
  }
  const std::string eTag = info->header("etag");
  const std::string partPath = filePath + "." + fileSafe(eTag) + ".part";
  Result<os::UniqueFd> opened = os::openRegularFile(partPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  os::UniqueFd part = std::move(*opened);

  std::uint64_t written = 0;
  Status done = fillPartFile(*this, head, part.get(), partPath, eTag, size, written);
  if (done && written != size) {
    done = fail("downloaded " + std::to_string(written) + " bytes of an object of " +
                std::to_string(size));
  }
  if (done && part.close() != 0) {
    done = std::unexpected(os::systemError("close " + partPath));
  }
  if (done && ::rename(partPath.c_str(), filePath.c_str()) != 0) {
    done = std::unexpected(os::systemError("rename " + partPath));
  }
  if (!done) {
    part.close();
    ::unlink(partPath.c_str());
  }
  return done;
}

}  // namespace store
