// Uploads: one PUT of a whole file, and the calls of a multipart upload (GrowingUpload drives
// them).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/system_error.h"
#include "store/client.h"
#include "store/names.h"
#include "store/s3error.h"
#include "store/s3xml.h"

namespace store {

namespace {

// Hex SHA-256 of a file region, read in pieces so memory stays small.
Result<std::string> hashFileRegion(int fd, std::uint64_t offset, std::uint64_t length) {
  Sha256 hash;
  // The callback's ok() lets the read go on to the next piece. A failed read returns its error,
  // and the digest of the bytes read so far is dropped.
  if (Status read = os::readRegion(fd, offset, length,
                                   [&](std::string_view bytes) {
                                     hash.update(bytes);
                                     return ok();
                                   });
      !read) {
    return std::unexpected(read.error());
  }
  return hash.finishHex();
}

// Makes `call` send a region of the file, signed with its checksum `sha256`.
Call regionCall(Call call, int fd, PartRange region, std::string sha256) {
  // Just the descriptor and the range are noted here and no byte is read, so `fd` has to be open
  // still when the call is executed.
  call.body.fd = fd;
  call.body.offset = region.offset;
  call.body.length = region.length;
  call.payloadHash = std::move(sha256);
  return call;
}

// Shared by the single PUT and the start of a multipart upload: S3 takes the type and metadata of
// a multipart object when the upload is started, so the parts carry none.
void addObjectHeaders(Call& call, const UploadOptions& options) {
  if (!options.contentType.empty()) {
    call.headers.push_back({"Content-Type", options.contentType});
  }
  for (const Header& header : options.userMetadata) {
    call.headers.push_back(header);
  }
}

}  // namespace

// The size fstat() gives is used for the hash, for the body and as the result, so bytes appended
// to the file later are not part of the upload.
Result<std::uint64_t> Client::uploadFromFile(std::string_view bucket, std::string_view key, int fd,
                                             const UploadOptions& options, std::string sha256) {
  if (Status valid = checkNames(bucket, key); !valid) {
    return std::unexpected(valid.error());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(os::errorText(errno));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The signature covers the body's hash, which must therefore be known before the body is sent. A
  // caller that passes the digest saves this extra pass over the file.
  if (sha256.empty()) {
    Result<std::string> hash = hashFileRegion(fd, 0, size);
    if (!hash) {
      return std::unexpected(hash.error());
    }
    sha256 = std::move(*hash);
  }
  Call put = regionCall(objectCall("PUT", bucket, key), fd, {0, size}, std::move(sha256));
  addObjectHeaders(put, options);
  if (auto answer = expectStatus(execute(put), 200, true); !answer) {
    return std::unexpected(answer.error());
  }
  return size;
}

bool Client::offersMultipartUploads() const {
  return cloudProvider(endpoint_.host) != CloudProvider::google;
}

// Besides returning the upload, this notes it in uploadInProgress_, where abortUpload() and
// abortUploadInProgress() look for it. The slot holds one upload, so starting another replaces the
// one noted.
Result<MultipartUpload> Client::initiateUpload(Connection& connection, std::string_view bucket,
                                               std::string_view key, const UploadOptions& options) {
  if (Status valid = checkNames(bucket, key); !valid) {
    return std::unexpected(valid.error());
  }
  Call initiate = objectCall("POST", bucket, key);
  initiate.query = {{"uploads", ""}};
  addObjectHeaders(initiate, options);
  auto initiated = expectStatus(execute(connection, initiate), 200, true);
  if (!initiated) {
    return std::unexpected(initiated.error());
  }
  Result<std::string> uploadId = parseUploadId(initiated->body);
  if (!uploadId) {
    return std::unexpected(uploadId.error());
  }
  MultipartUpload upload{std::string(bucket), std::string(key), std::move(*uploadId)};
  // Taken after the request has been answered: the mutex guards just the slot and is not held
  // while the network is waited for.
  os::MutexLock lock(uploadMutex_);
  uploadInProgress_ = upload;
  return upload;
}

// `sha256` is the digest of `range` alone, not of the whole file. The ETag returned has to be kept
// with `number`, since completeUpload() names each part by that pair.
Result<std::string> Client::uploadPart(Connection& connection, const MultipartUpload& upload,
                                       int number, int fd, PartRange range,
                                       const std::string& sha256) {
  Call part = objectCall("PUT", upload.bucket, upload.key);
  part.query = {{"partNumber", std::to_string(number)}, {"uploadId", upload.uploadId}};
  auto answer =
      expectStatus(execute(connection, regionCall(std::move(part), fd, range, sha256)), 200, true);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return answer->header("etag");
}

Status Client::completeUpload(const MultipartUpload& upload,
                              const std::vector<std::pair<int, std::string>>& parts) {
  Call complete = objectCall("POST", upload.bucket, upload.key);
  complete.query = {{"uploadId", upload.uploadId}};
  const std::string body = completeMultipartBody(parts);
  complete.body.bytes = body;
  auto completed = expectStatus(execute(complete), 200, true);
  if (!completed) {
    return std::unexpected(completed.error());
  }
  // S3 may send status 200 before it has put the parts together and report a failure in the body,
  // so the status alone does not prove success. On this path, as on the one above, the upload
  // stays noted and can still be aborted.
  if (std::optional<Error> failure = errorInSuccessBody(completed->body)) {
    return std::unexpected(std::move(*failure));
  }
  static_cast<void>(takeUploadInProgress(&upload));  // done: nothing is left to abort
  return ok();
}

// Taking the upload out of the slot first means one abort request at most: after a successful
// completeUpload(), or when another thread took the upload, nothing is sent.
void Client::abortUpload(const MultipartUpload& upload) {
  if (std::optional<MultipartUpload> taken = takeUploadInProgress(&upload)) {
    static_cast<void>(execute(abortCall(*taken)));  // the failure reported is the one before
  }
}

Call Client::abortCall(const MultipartUpload& upload) {
  Call abort = objectCall("DELETE", upload.bucket, upload.key);
  abort.query = {{"uploadId", upload.uploadId}};
  return abort;
}

// Null takes whichever upload is noted; otherwise the id must match, so a caller holding an older
// upload cannot take a newer one. Test and removal happen under one lock, so of two threads that
// ask, one gets the upload.
std::optional<MultipartUpload> Client::takeUploadInProgress(const MultipartUpload* upload) {
  os::MutexLock lock(uploadMutex_);
  if (!uploadInProgress_ ||
      (upload != nullptr && uploadInProgress_->uploadId != upload->uploadId)) {
    return std::nullopt;
  }
  return std::exchange(uploadInProgress_, std::nullopt);
}

// The upload leaves the slot before the request is made, so a second call finds nothing and
// returns ok, even when this abort failed.
Status Client::abortUploadInProgress(std::chrono::seconds patience) {
  const std::optional<MultipartUpload> upload = takeUploadInProgress(nullptr);
  if (!upload) {
    return ok();
  }
  TransportOptions brief = transport_;
  // The minimum can shorten a limit but not lengthen it: with the defaults of 30, 10 and 60
  // seconds, a patience of 20 gives 20, 10 and 20. Each limit counts by itself, so the whole call
  // may take longer than `patience`.
  brief.connectTimeout = std::min(brief.connectTimeout, patience);
  brief.tlsHandshakeTimeout = std::min(brief.tlsHandshakeTimeout, patience);
  brief.responseHeaderTimeout = std::min(brief.responseHeaderTimeout, patience);
  Connection connection(std::move(brief));
  const Call abort = abortCall(*upload);
  auto answer = connection.perform(buildRequest(abort, regionFor(connection, abort.bucket)));
  if (!answer) {
    return fail(answer.error().message);
  }
  // S3 answers a successful abort with 204, not 200.
  if (auto aborted = expectStatus(std::move(*answer), 204, true); !aborted) {
    return std::unexpected(aborted.error());
  }
  return ok();
}

}  // namespace store
