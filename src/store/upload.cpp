// Upload of a whole file: one PUT when it fits one part (or where multipart uploads are not
// offered: Google Cloud Storage), else a multipart upload in fixed-size parts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "os/system_error.h"
#include "store/client.h"
#include "store/names.h"
#include "store/s3error.h"
#include "store/s3xml.h"

namespace store {

namespace {

// Hex SHA-256 of a file region, read in pieces so memory stays small.
Result<std::string> hashFileRegion(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> buffer(kChunk);
  Sha256 hash;
  while (length > 0) {
    const std::size_t want = length < kChunk ? static_cast<std::size_t>(length) : kChunk;
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return fail(got == 0 ? "unexpected end of file" : os::errorText(errno));
    }
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return hash.finishHex();
}

// Makes `call` send a region of the file, signed with its checksum: `knownHash` when the writer
// computed it, else read from the file.
Result<Call> regionCall(Call call, int fd, PartRange region, const std::string* knownHash) {
  call.body.fd = fd;
  call.body.offset = region.offset;
  call.body.length = region.length;
  if (knownHash != nullptr) {
    call.payloadHash = *knownHash;
    return call;
  }
  Result<std::string> hash = hashFileRegion(fd, region.offset, region.length);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  call.payloadHash = std::move(*hash);
  return call;
}

// The writer's checksum of part `index` of `parts`, or null when it did not give one per part.
const std::string* knownPartHash(const UploadOptions& options, const std::vector<PartRange>& parts,
                                 std::size_t index) {
  return options.partHashes.size() == parts.size() ? &options.partHashes[index] : nullptr;
}

void addObjectHeaders(Call& call, const UploadOptions& options) {
  if (!options.contentType.empty()) {
    call.headers.push_back({"Content-Type", options.contentType});
  }
  for (const Header& header : options.userMetadata) {
    call.headers.push_back(header);
  }
}

}  // namespace

Result<std::uint64_t> Client::uploadFromFile(std::string_view bucket, std::string_view key, int fd,
                                             const UploadOptions& options) {
  if (Status valid = checkNames(bucket, key); !valid) {
    return std::unexpected(valid.error());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(os::errorText(errno));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::vector<PartRange> parts = splitIntoParts(size, options.partSize);

  // The file is whole when it is uploaded, so its length is known and one part needs no
  // multipart upload: one request instead of three.
  if (parts.size() == 1 || cloudProvider(endpoint_.host) == CloudProvider::google) {
    // A part's checksum is the file's only when there is one part.
    const std::string* knownHash = parts.size() == 1 ? knownPartHash(options, parts, 0) : nullptr;
    Result<Call> put = regionCall(objectCall("PUT", bucket, key), fd, {0, size}, knownHash);
    if (!put) {
      return std::unexpected(put.error());
    }
    addObjectHeaders(*put, options);
    if (auto answer = expectStatus(execute(*put), 200, true); !answer) {
      return std::unexpected(answer.error());
    }
    return size;
  }

  if (parts.size() > kMaxParts) {
    return fail("Your proposed upload size exceeds the maximum allowed object size.");
  }
  Status uploaded = multipartUpload(std::string(bucket), std::string(key), fd, parts, options);
  if (!uploaded) {
    return std::unexpected(uploaded.error());
  }
  return size;
}

Status Client::multipartUpload(const std::string& bucket, const std::string& key, int fd,
                               const std::vector<PartRange>& ranges, const UploadOptions& options) {
  Call initiate = objectCall("POST", bucket, key);
  initiate.query = {{"uploads", ""}};
  addObjectHeaders(initiate, options);
  auto initiated = expectStatus(execute(initiate), 200, true);
  if (!initiated) {
    return std::unexpected(initiated.error());
  }
  Result<std::string> uploadId = parseUploadId(initiated->body);
  if (!uploadId) {
    return std::unexpected(uploadId.error());
  }

  // Every failure from here on leaves no unfinished upload behind.
  const UploadInProgress upload{bucket, key, *uploadId};
  setUploadInProgress(upload);
  auto abortWith = [&](Error error) -> Status {
    setUploadInProgress(std::nullopt);
    static_cast<void>(execute(abortCall(upload)));  // the failure reported is the one before
    return std::unexpected(std::move(error));
  };

  std::vector<std::pair<int, std::string>> parts;
  for (std::size_t index = 0; index < ranges.size(); ++index) {
    const int number = static_cast<int>(index + 1);
    Call part = objectCall("PUT", bucket, key);
    part.query = {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}};
    Result<Call> withBody =
        regionCall(std::move(part), fd, ranges[index], knownPartHash(options, ranges, index));
    if (!withBody) {
      return abortWith(withBody.error());
    }
    auto answer = expectStatus(execute(*withBody), 200, true);
    if (!answer) {
      return abortWith(answer.error());
    }
    parts.emplace_back(number, answer->header("etag"));
  }

  Call complete = objectCall("POST", bucket, key);
  complete.query = {{"uploadId", *uploadId}};
  const std::string body = completeMultipartBody(parts);
  complete.body.bytes = body;
  auto completed = expectStatus(execute(complete), 200, true);
  if (!completed) {
    return abortWith(completed.error());
  }
  if (std::optional<Error> failure = errorInSuccessBody(completed->body)) {
    return abortWith(std::move(*failure));
  }
  setUploadInProgress(std::nullopt);
  return ok();
}

Call Client::abortCall(const UploadInProgress& upload) {
  Call abort = objectCall("DELETE", upload.bucket, upload.key);
  abort.query = {{"uploadId", upload.uploadId}};
  return abort;
}

void Client::setUploadInProgress(std::optional<UploadInProgress> upload) {
  std::lock_guard lock(uploadMutex_);
  uploadInProgress_ = std::move(upload);
}

Status Client::abortUploadInProgress(std::chrono::seconds patience) {
  std::optional<UploadInProgress> upload;
  {
    std::lock_guard lock(uploadMutex_);
    upload = std::exchange(uploadInProgress_, std::nullopt);
  }
  if (!upload) {
    return ok();
  }
  TransportOptions brief = transport_;
  brief.connectTimeout = std::min(brief.connectTimeout, patience);
  brief.tlsHandshakeTimeout = std::min(brief.tlsHandshakeTimeout, patience);
  brief.responseHeaderTimeout = std::min(brief.responseHeaderTimeout, patience);
  Connection connection(std::move(brief));
  const Call abort = abortCall(*upload);
  auto answer = connection.perform(buildRequest(abort, regionFor(connection, abort.bucket)));
  if (!answer) {
    return fail(answer.error().message);
  }
  if (auto aborted = expectStatus(std::move(*answer), 204, true); !aborted) {
    return std::unexpected(aborted.error());
  }
  return ok();
}

}  // namespace store
