// The listings: every bucket of the store, a bucket's keys page by page (ListObjectsV2), its
// versioning and its versions page by page (ListObjectVersions).
#include <cstddef>
#include <string>

#include "store/client.h"
#include "store/names.h"
#include "store/s3error.h"
#include "store/s3xml.h"

namespace store {

namespace {

// The most of one page's answer that is held. A page of 1,000 keys of the longest kind (1,024
// bytes, each byte written as %XX) with the rest of its entries needs about 3.5 MiB.
constexpr std::size_t kMaxPageBody = 4 * 1024 * 1024;

// The most of the list of buckets that is held: 1 MiB names about 12,000 buckets.
constexpr std::size_t kMaxBucketListBody = 1024 * 1024;

// A sink that gathers a listing's answer into `body`, failing with "the server's `what` is larger
// than `limit` bytes" beyond it.
BodySink gatherUpTo(std::string& body, std::size_t limit, const std::string& what) {
  return [&body, limit, what](std::string_view piece) -> Status {
    if (body.size() + piece.size() > limit) {
      return fail("the server's " + what + " is larger than " + std::to_string(limit) + " bytes");
    }
    body.append(piece);
    return ok();
  };
}

}  // namespace

Result<std::vector<std::string>> Client::listBuckets(Connection& connection) {
  // Through a sink of its own: the list may be longer than an answer held by default.
  std::string body;
  const BodySink gather = gatherUpTo(body, kMaxBucketListBody, "list of buckets");
  Result<Response> answer =
      expectStatus(execute(connection, objectCall("GET", "", ""), &gather), 200, false);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return parseBucketNames(body);
}

Result<ObjectPage> Client::listObjects(Connection& connection, std::string_view bucket,
                                       std::string_view continuationToken, unsigned maxKeys) {
  if (Status valid = checkBucketName(bucket); !valid) {
    return std::unexpected(valid.error());
  }
  Call call = objectCall("GET", bucket, "");
  if (!continuationToken.empty()) {
    call.query.emplace_back("continuation-token", continuationToken);
  }
  call.query.emplace_back("encoding-type", "url");
  call.query.emplace_back("list-type", "2");
  call.query.emplace_back("max-keys", std::to_string(maxKeys));
  Result<std::string> body = listingPage(connection, call);
  if (!body) {
    return std::unexpected(body.error());
  }
  return parseObjectPage(*body);
}

Result<std::string> Client::bucketVersioning(Connection& connection, std::string_view bucket) {
  if (Status valid = checkBucketName(bucket); !valid) {
    return std::unexpected(valid.error());
  }
  Call call = objectCall("GET", bucket, "");
  call.query.emplace_back("versioning", "");
  Result<Response> answer = expectStatus(execute(connection, call), 200, false);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return parseVersioningStatus(answer->body);
}

Result<VersionPage> Client::listObjectVersions(Connection& connection, std::string_view bucket,
                                               std::string_view keyMarker,
                                               std::string_view versionIdMarker, unsigned maxKeys) {
  if (Status valid = checkBucketName(bucket); !valid) {
    return std::unexpected(valid.error());
  }
  Call call = objectCall("GET", bucket, "");
  call.query.emplace_back("encoding-type", "url");
  if (!keyMarker.empty()) {
    call.query.emplace_back("key-marker", keyMarker);
  }
  call.query.emplace_back("max-keys", std::to_string(maxKeys));
  if (!versionIdMarker.empty()) {
    call.query.emplace_back("version-id-marker", versionIdMarker);
  }
  call.query.emplace_back("versions", "");
  Result<std::string> body = listingPage(connection, call);
  if (!body) {
    return std::unexpected(body.error());
  }
  return parseVersionPage(*body);
}

// The page comes through a sink of its own: it may be larger than an answer held by default.
Result<std::string> Client::listingPage(Connection& connection, const Call& call) {
  std::string body;
  const BodySink gather = gatherUpTo(body, kMaxPageBody, "listing page of " + call.bucket);
  Result<Response> answer = expectStatus(execute(connection, call, &gather), 200, false);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return body;
}

}  // namespace store
