// Download of an object into a local file through a resumable part file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "store/client.h"
#include "store/names.h"
#include "store/s3error.h"
#include "sys/file.h"

namespace store {

namespace {

// The entity tag as a file-name part: only letters, digits and "-" are kept verbatim, so a tag
// sent by the server can never name another directory.
std::string fileSafe(std::string_view eTag) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string safe;
  for (unsigned char c : eTag) {
    if (c == '"') {
      continue;
    }
    if (std::isalnum(c) || c == '-') {
      safe += static_cast<char>(c);
    } else {
      safe += '%';
      safe += kHex[c >> 4];
      safe += kHex[c & 15];
    }
  }
  return safe;
}

}  // namespace

Status Client::downloadObject(std::string_view bucket, std::string_view key,
                              const std::string& filePath) {
  struct stat destination {};
  if (::stat(filePath.c_str(), &destination) == 0 && S_ISDIR(destination.st_mode)) {
    return fail("fileName is a directory.");
  }
  if (Status valid = checkBucketName(bucket); !valid) {
    return valid;
  }
  if (Status valid = checkObjectName(key); !valid) {
    return valid;
  }

  const Call head = objectCall("HEAD", bucket, key);
  auto info = expectStatus(execute(head), 200, true);
  if (!info) {
    return std::unexpected(info.error());
  }
  const std::string sizeText = info->header("content-length");
  std::uint64_t size = 0;
  const auto [end, parsed] =
      std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
  if (sizeText.empty() || parsed != std::errc() || end != sizeText.data() + sizeText.size()) {
    return fail("the store gave no valid size for " + std::string(key));
  }
  const std::string eTag = info->header("etag");
  const std::string partPath = filePath + "." + fileSafe(eTag) + ".part";
  const int fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(sys::systemError("open " + partPath));
  }
  auto failWith = [&](Error error) -> Status {
    ::close(fd);
    ::unlink(partPath.c_str());
    return std::unexpected(std::move(error));
  };

  struct stat part {};
  if (::fstat(fd, &part) != 0) {
    return failWith(sys::systemError("stat " + partPath));
  }
  std::uint64_t written = static_cast<std::uint64_t>(part.st_size);
  if (written > size) {
    return failWith(Error{"part file " + partPath + " is longer than the object"});
  }
  if (written < size) {
    Call get = head;
    get.method = "GET";
    const std::uint64_t resumedFrom = written;
    if (resumedFrom > 0) {
      // Only the version the part file belongs to may be resumed; a newer one answers 412.
      get.headers.push_back({"If-Match", eTag});
      get.headers.push_back({"Range", "bytes=" + std::to_string(resumedFrom) + "-"});
    }
    const BodySink sink = [&](std::string_view chunk) -> Status {
      written += chunk.size();
      return sys::writeAll(fd, chunk, "write " + partPath);
    };
    auto answer = execute(get, &sink);
    if (answer && answer->status == 200 && resumedFrom > 0) {
      // The server sent the whole object instead of the range: start the file over.
      if (::ftruncate(fd, 0) != 0) {
        return failWith(sys::systemError("truncate " + partPath));
      }
      written = 0;
      get.headers.clear();
      answer = execute(get, &sink);
    }
    if (!answer) {
      return failWith(answer.error());
    }
    if (answer->status != 200 && answer->status != 206) {
      return failWith(failureOf(*answer, true));
    }
  }
  if (written != size) {
    return failWith(Error{"downloaded " + std::to_string(written) + " bytes of an object of " +
                          std::to_string(size)});
  }
  if (::close(fd) != 0) {
    ::unlink(partPath.c_str());
    return std::unexpected(sys::systemError("close " + partPath));
  }
  if (::rename(partPath.c_str(), filePath.c_str()) != 0) {
    Error error = sys::systemError("rename " + partPath);
    ::unlink(partPath.c_str());
    return std::unexpected(error);
  }
  return ok();
}

}  // namespace store
