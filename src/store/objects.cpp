// Bucket and object operations that are one request each.
#include <optional>

#include "store/client.h"
#include "store/names.h"
#include "store/s3error.h"
#include "store/s3xml.h"

namespace store {

namespace {

ObjectVersion versionOf(const Response& answer) {
  return ObjectVersion{answer.header("etag"), answer.header("last-modified")};
}

}  // namespace

// Only 200 and 404 settle the question. Another status, such as 403, becomes an error, so a
// refused request is not taken for a missing bucket.
Result<bool> Client::bucketExists(std::string_view bucket) {
  if (Status valid = checkBucketName(bucket); !valid) {
    return std::unexpected(valid.error());
  }
  auto answer = execute(objectCall("HEAD", bucket, ""));
  if (!answer) {
    return std::unexpected(answer.error());
  }
  if (answer->status == 200) {
    return true;
  }
  if (answer->status == 404) {
    return false;
  }
  return std::unexpected(failureOf(*answer, false));
}

Status Client::makeBucket(std::string_view bucket, std::string_view region) {
  if (Status valid = checkBucketNameStrict(bucket); !valid) {
    return valid;
  }
  Call call = objectCall("PUT", bucket, "");
  std::string body;
  // For the default region the body stays empty, so "us-east-1" and "" send the same request.
  if (!region.empty() && region != kDefaultRegion) {
    body = createBucketBody(region);
  }
  call.body.bytes = body;
  if (auto answer = expectStatus(execute(call), 200, false); !answer) {
    return std::unexpected(answer.error());
  }
  return ok();
}

// Sends no request: it checks the names and builds the reader, so a missing object shows only at
// copyTo().
Result<ObjectReader> Client::openObject(std::string_view bucket, std::string_view key,
                                        const VersionId& version) {
  if (Status valid = checkNames(bucket, key); !valid) {
    return std::unexpected(valid.error());
  }
  return ObjectReader(*this, std::string(bucket), std::string(key), version);
}

Result<std::optional<ObjectHead>> Client::statObject(std::string_view bucket, std::string_view key,
                                                     const VersionId& version) {
  if (Status valid = checkNames(bucket, key); !valid) {
    return std::unexpected(valid.error());
  }
  Result<Response> answer = execute(objectCall("HEAD", bucket, key, version));
  // Tested before expectStatus(), which would make the 404 an error: an absent object is a
  // successful answer without a value.
  if (answer && answer->status == 404) {
    return std::nullopt;
  }
  answer = expectStatus(std::move(answer), 200, true);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  ObjectHead head{versionOf(*answer), answer->contentLength(), std::nullopt, {}};
  // The comparisons are exact and so rely on header names being in lower case.
  for (const Header& header : answer->headers) {
    if (header.name == "content-type") {
      head.contentType = header.value;
    } else if (header.name.starts_with("x-amz-meta-")) {
      head.userMetadata.push_back(header);
    }
  }
  return head;
}

Result<Removal> Client::removeObject(std::string_view bucket, std::string_view key,
                                     std::string_view ifMatch, const VersionId& version) {
  if (Status valid = checkNames(bucket, key); !valid) {
    return std::unexpected(valid.error());
  }
  Call call = objectCall("DELETE", bucket, key, version);
  if (!ifMatch.empty()) {
    call.headers.push_back({"If-Match", std::string(ifMatch)});  // signed with the others
  }
  Result<Response> answer = execute(call);
  // 412 says that the object's entity tag is no longer `ifMatch`.
  if (answer && answer->status == 412) {
    return Removal::changed;
  }
  // Absent is an outcome of its own only for a conditional delete; without `ifMatch` a 404 goes on
  // to expectStatus() and is an error.
  if (answer && answer->status == 404 && !ifMatch.empty()) {
    return Removal::absent;
  }
  if (answer = expectStatus(std::move(answer), 204, true); !answer) {
    return std::unexpected(answer.error());
  }
  return Removal::removed;
}

// Keeps a pointer to `client`, which must outlive the reader.
ObjectReader::ObjectReader(Client& client, std::string bucket, std::string key, VersionId version)
    : client_(&client),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      versionId_(std::move(version)) {}

// Sends one GET for each call until one fails. That failure is kept in failure_ and returned by
// later calls without a request, so a reader that failed cannot be used again.
Status ObjectReader::copyTo(const BodySink& sink) {
  if (failure_) {
    return std::unexpected(*failure_);
  }
  auto answer = client_->execute(objectCall("GET", bucket_, key_, versionId_), &sink);
  if (!answer) {
    failure_ = answer.error();
  } else if (answer->status != 200) {
    failure_ = failureOf(*answer, true);
    missing_ = answer->status == 404;
  }
  if (failure_) {
    return std::unexpected(*failure_);
  }
  // Reached only after a 200, so a failed read leaves the version and size of an earlier one as
  // they were.
  version_ = versionOf(*answer);
  statedSize_ = answer->contentLength();
  return ok();
}

}  // namespace store
