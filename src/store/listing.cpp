// The listings: every bucket of the store, and a bucket's keys page by page (ListObjectsV2).
#include "store/client.h"
#include "store/names.h"
#include "store/s3error.h"
#include "store/s3xml.h"

namespace store {

Result<std::vector<std::string>> Client::listBuckets() {
  Result<Response> answer = expectStatus(execute(objectCall("GET", "", "")), 200, false);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return parseBucketNames(answer->body);
}

Result<ObjectPage> Client::listObjects(std::string_view bucket, std::string_view continuationToken,
                                       unsigned maxKeys) {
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
  Result<Response> answer = expectStatus(execute(call), 200, false);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  Result<ObjectPage> page = parseObjectPage(answer->body);
  if (page && !continuationToken.empty() && page->nextToken == continuationToken) {
    return fail("the server's listing of " + std::string(bucket) + " does not move on");
  }
  return page;
}

}  // namespace store
