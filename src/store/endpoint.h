// Store endpoints: validation of "host[:port]", cloud-provider detection, request addressing and
// the URI encoding that request paths and signatures share.
#pragma once

#include <string>
#include <string_view>

#include "result/result.h"

namespace store {

struct Endpoint {
  bool secure = false;
  std::string host;        // host name or IP, no brackets
  std::string hostHeader;  // host[:port]; no port when it is the scheme's default; IPv6 bracketed
  // "http(s)://" + hostHeader.
  std::string baseUrl() const;
};

// Validates `endpoint` ("host", "host:port", "[v6]:port"; no scheme, no path other than "/") and
// splits it. Fails for an empty or malformed host, an unsplittable host and port, a port that is
// not a number and any other path.
Result<Endpoint> parseEndpoint(std::string_view endpoint, bool secure);

enum class CloudProvider { none, amazon, google, alibaba };

// The public cloud whose S3 service `host` names, if any (case is ignored).
CloudProvider cloudProvider(std::string_view host);

// Percent-encodes every byte of `key` except A-Z a-z 0-9 - _ . ~ and "/", with upper-case hex
// (the S3 canonical URI form).
std::string encodePath(std::string_view key);

// Like encodePath, but "/" is encoded too.
std::string encodeQueryComponent(std::string_view text);

struct Address {
  std::string hostHeader;
  std::string path;  // encoded, ready for the request line and the signature
};

// Where a request for `bucket` (may be empty) and `key` (may be empty) goes. Path style, except
// for cloud-provider endpoints, which get the bucket in the host name when the bucket name is DNS
// compatible and, under TLS, has no dots.
Address addressFor(const Endpoint& endpoint, std::string_view bucket, std::string_view key);

}  // namespace store
