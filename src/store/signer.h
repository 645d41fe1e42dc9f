// AWS Signature Version 4 for S3 requests, and the SHA-256 hashing it rests on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/header.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header.

namespace store {

// Hex SHA-256 of empty input: the payload hash of a request without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Static credentials; requests are sent unsigned when either key is empty.
struct Credentials {
  std::string accessKey;
  std::string secretKey;

  bool anonymous() const { return accessKey.empty() || secretKey.empty(); }
};

// Incremental SHA-256. finishHex() returns the lower-case hex digest of everything fed so far and
// starts over with empty input. A moved-from object may only be assigned to or destroyed.
// Throws std::bad_alloc when libcrypto cannot allocate its context.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string finishHex();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

// The UTC time stamp SigV4 uses, such as "20130524T000000Z".
std::string amzDate(std::chrono::system_clock::time_point time);

// The query string as sent and as signed: names and values percent-encoded (only A-Z a-z 0-9
// "-._~" kept, every other byte as upper-case %XX), pairs sorted by encoded name and then encoded
// value, each written as "name=value" (also when the value is empty), joined with "&".
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& parameters);

// The parts of a request that enter its signature besides the headers.
struct SignedRequestParts {
  std::string_view method;
  std::string_view path;         // already URI-encoded, exactly as sent
  std::string_view query;        // canonicalQuery() output, "" when there is none
  std::string_view payloadHash;  // hex SHA-256 of the body
  std::string_view region;
  std::string_view amzDate;  // amzDate() of the signing time
};

// Appends "x-amz-date" and "x-amz-content-sha256", then signs every header in `headers` (service
// "s3"; the caller has already added "host") and appends "Authorization".
void signRequest(const Credentials& credentials, const SignedRequestParts& parts, Headers& headers);

}  // namespace store
