// Validates and splits an endpoint string. The input is one byte whose lowest bit selects TLS,
// then the endpoint ("0localhost:9000", "1s3.amazonaws.com"). Properties of an accepted endpoint:
// the host is not empty; the host header is the host (bracketed when IPv6) with an optional port
// and holds nothing that could end or extend a Host header or a URL authority; the base URL is
// the scheme and the host header; the host header, with its port written out, is itself a valid
// endpoint that gives the same host and host header back; addressing a bucket and key keeps that
// host or prefixes the bucket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "store/endpoint.h"

namespace {

bool safeInHostHeader(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7f &&
         std::string_view("/?#@\\").find(c) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool secure = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Result<store::Endpoint> endpoint = store::parseEndpoint(text, secure);
  if (!endpoint) {
    FUZZ_CHECK(!endpoint.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(endpoint->secure == secure);
  FUZZ_CHECK(!endpoint->host.empty());
  for (const char c : endpoint->hostHeader) {
    FUZZ_CHECK(safeInHostHeader(c));
  }

  const bool ipv6 = endpoint->host.find(':') != std::string::npos;
  const std::string bare = ipv6 ? "[" + endpoint->host + "]" : endpoint->host;
  const std::string_view header = endpoint->hostHeader;
  FUZZ_CHECK(header.starts_with(bare));
  const std::string_view port = header.substr(bare.size());
  FUZZ_CHECK(port.empty() || (port.size() > 1 && port.front() == ':' &&
                              port.find_first_not_of("0123456789", 1) == std::string_view::npos));
  FUZZ_CHECK(port != (secure ? ":443" : ":80"));
  FUZZ_CHECK(endpoint->baseUrl() == (secure ? "https://" : "http://") + endpoint->hostHeader);

  // With its port written out: a bracketed IPv6 host needs one to be an endpoint.
  const std::string explicitPort = port.empty() ? (secure ? ":443" : ":80") : std::string(port);
  const Result<store::Endpoint> again = store::parseEndpoint(bare + explicitPort, secure);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->host == endpoint->host && again->hostHeader == endpoint->hostHeader);

  const store::Address address = store::addressFor(*endpoint, "bucket", "a b/c");
  FUZZ_CHECK(address.hostHeader == endpoint->hostHeader ||
             address.hostHeader == "bucket." + endpoint->hostHeader);
  FUZZ_CHECK(address.path ==
             (address.hostHeader == endpoint->hostHeader ? "/bucket/a%20b/c" : "/a%20b/c"));
  return 0;
}
