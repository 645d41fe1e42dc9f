#include "store/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace store {
namespace {

struct ValidCase {
  std::string endpoint;
  bool secure;
  std::string host;
  std::string hostHeader;
};

TEST(ParseEndpoint, AcceptsHostsWithAndWithoutPorts) {
  const ValidCase cases[] = {
      {"localhost:9000", false, "localhost", "localhost:9000"},
      {"127.0.0.1:80", false, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:80", true, "127.0.0.1", "127.0.0.1:80"},
      {"s3.example.com:443", true, "s3.example.com", "s3.example.com"},
      {"s3.example.com:443", false, "s3.example.com", "s3.example.com:443"},
      {"example.com", true, "example.com", "example.com"},
      {"example.com:9000/", false, "example.com", "example.com:9000"},
      {"example.com:", false, "example.com", "example.com"},
      {"my_host.internal:9000", false, "my_host.internal", "my_host.internal:9000"},
      {"[::1]:9000", false, "::1", "[::1]:9000"},
      {"[::1]:443", true, "::1", "[::1]"},
      {"[::1]:", false, "::1", "[::1]"},
      {"127.0.0.1:1", false, "127.0.0.1", "127.0.0.1:1"},
      {"127.0.0.1:65535", false, "127.0.0.1", "127.0.0.1:65535"},
      // A query or fragment carries nothing for an endpoint and is dropped.
      {"example.com:9000?x=1", false, "example.com", "example.com:9000"},
      {std::string(255, 'a'), false, std::string(255, 'a'), std::string(255, 'a')},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<Endpoint> endpoint = parseEndpoint(c.endpoint, c.secure);
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    EXPECT_EQ(endpoint->secure, c.secure);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->hostHeader, c.hostHeader);
    EXPECT_EQ(endpoint->baseUrl(), (c.secure ? "https://" : "http://") + c.hostHeader);
  }
}

std::string badHost(const std::string& endpoint) {
  return "Endpoint: " + endpoint + " does not follow ip address or domain name standards.";
}

struct InvalidCase {
  std::string endpoint;
  bool secure;
  std::string message;
};

TEST(ParseEndpoint, RejectsMalformedEndpointsWithTheirReason) {
  const InvalidCase cases[] = {
      {"", false, badHost("")},
      {"-example.com", false, badHost("-example.com")},
      {"_example.com:9000", false, badHost("_example.com:9000")},
      {".example.com", false, badHost(".example.com")},
      {"example-", false, badHost("example-")},
      {"example_:80", false, badHost("example_:80")},
      {"exa$mple.com:9000", false, badHost("exa$mple.com:9000")},
      // Without a port the whole endpoint is the host, so even a lone "/" makes it invalid.
      {"example.com/", false, badHost("example.com/")},
      {"user@example.com:9000", false, badHost("user@example.com:9000")},
      {std::string(256, 'a'), false, badHost(std::string(256, 'a'))},
      {"[example.com]:80", false, badHost("[example.com]:80")},
      {"[1.2.3.4]:80", false, badHost("[1.2.3.4]:80")},
      {"host:abc", false, R"(parse "http://host:abc": invalid port ":abc" after host)"},
      {"host:abc", true, R"(parse "https://host:abc": invalid port ":abc" after host)"},
      {"host:9000@evil", false,
       R"(parse "http://host:9000@evil": invalid port ":9000@evil" after host)"},
      {"host:9000 ", false, R"(parse "http://host:9000 ": invalid port ":9000 " after host)"},
      // A port beyond the 16-bit range or port 0 cannot be connected to.
      {"127.0.0.1:99999", false,
       R"(parse "http://127.0.0.1:99999": invalid port ":99999" after host)"},
      {"host:65536", true, R"(parse "https://host:65536": invalid port ":65536" after host)"},
      {"host:0", false, R"(parse "http://host:0": invalid port ":0" after host)"},
      {"[::1]:123456789012345678901", false,
       R"(parse "http://[::1]:123456789012345678901": invalid port ":123456789012345678901" after host)"},
      {"my host:9000", false, R"(parse "http://my host:9000": invalid character " " in host name)"},
      {"a\tb", false, R"(parse "http://a\tb": invalid control character in endpoint URL)"},
      {"::1", false, "address ::1: too many colons in address"},
      {"[::1]", false, "address [::1]: missing port in address"},
      {"[::1]x:80", false, "address [::1]x:80: missing port in address"},
      {"[::1:80", false, "address [::1:80: missing ']' in address"},
      {"a]:80", false, "address a]:80: unexpected ']' in address"},
      {"host:9000/bucket", false, "Endpoint url cannot have fully qualified paths."},
      {"host:9000//", false, "Endpoint url cannot have fully qualified paths."},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<Endpoint> endpoint = parseEndpoint(c.endpoint, c.secure);
    ASSERT_FALSE(endpoint) << endpoint->hostHeader;
    EXPECT_EQ(endpoint.error().message, c.message);
  }
}

TEST(ParseEndpoint, RejectsFullUrls) {
  const InvalidCase cases[] = {
      {"http://minio:9000", false, "address http://minio:9000: too many colons in address"},
      {"https://minio:9000/", true, "address https://minio:9000/: too many colons in address"},
      {"http://minio", false, "Endpoint url cannot have fully qualified paths."},
      {"minio:9000/bucket/key", false, "Endpoint url cannot have fully qualified paths."},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<Endpoint> endpoint = parseEndpoint(c.endpoint, c.secure);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().message, c.message);
  }
}

TEST(CloudProvider, RecognisesProviderHosts) {
  const std::pair<std::string, CloudProvider> cases[] = {
      {"s3.amazonaws.com", CloudProvider::amazon},
      {"S3.AmazonAWS.com", CloudProvider::amazon},
      {"s3.eu-west-1.amazonaws.com", CloudProvider::amazon},
      {"s3-eu-west-1.amazonaws.com", CloudProvider::amazon},
      {"s3-external-1.amazonaws.com", CloudProvider::amazon},
      {"s3.dualstack.us-east-1.amazonaws.com", CloudProvider::amazon},
      {"s3-fips.us-gov-west-1.amazonaws.com", CloudProvider::amazon},
      {"s3.cn-north-1.amazonaws.com.cn", CloudProvider::amazon},
      {"storage.googleapis.com", CloudProvider::google},
      {"oss-cn-hangzhou.aliyuncs.com", CloudProvider::alibaba},
      {"example.com", CloudProvider::none},
      {"s3.example.com", CloudProvider::none},
      {"amazonaws.com", CloudProvider::none},
      {"ec2.us-east-1.amazonaws.com", CloudProvider::none},
      {"s3.amazonaws.com.example.com", CloudProvider::none},
      {"www.googleapis.com", CloudProvider::none},
      {"notaliyuncs.com", CloudProvider::none},
      {"127.0.0.1", CloudProvider::none},
  };
  for (const auto& [host, provider] : cases) {
    EXPECT_EQ(cloudProvider(host), provider) << host;
  }
}

TEST(Encoding, KeepsOnlyUnreservedBytesAndSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},  {"a/b c.txt", "a/b%20c.txt"},
      {"../x//y", "../x//y"},        {"a+b=c&d?e#f%", "a%2Bb%3Dc%26d%3Fe%23f%25"},
      {"\xC3\xBC\xFF", "%C3%BC%FF"}, {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& [key, path] : cases) {
    EXPECT_EQ(encodePath(key), path) << key;
  }
  EXPECT_EQ(encodeQueryComponent("a/b c~"), "a%2Fb%20c~");
}

Endpoint endpointFor(const std::string& text, bool secure) {
  Result<Endpoint> endpoint = parseEndpoint(text, secure);
  EXPECT_TRUE(endpoint) << text;
  return endpoint.value_or(Endpoint{});
}

struct AddressCase {
  std::string endpoint;
  bool secure;
  std::string bucket;
  std::string key;
  std::string hostHeader;
  std::string path;
};

TEST(AddressFor, UsesPathStyleUnlessTheProviderTakesBucketsInTheHost) {
  const AddressCase cases[] = {
      {"127.0.0.1:9000", false, "", "", "127.0.0.1:9000", "/"},
      {"127.0.0.1:9000", false, "docs", "", "127.0.0.1:9000", "/docs"},
      {"127.0.0.1:9000", false, "docs", "a/b c.txt", "127.0.0.1:9000", "/docs/a/b%20c.txt"},
      {"127.0.0.1:9000", false, "Tenant:Docs", "k", "127.0.0.1:9000", "/Tenant%3ADocs/k"},
      {"s3.amazonaws.com", true, "", "", "s3.amazonaws.com", "/"},
      {"s3.amazonaws.com", true, "docs", "", "docs.s3.amazonaws.com", "/"},
      {"s3.amazonaws.com", true, "docs", "a b", "docs.s3.amazonaws.com", "/a%20b"},
      {"storage.googleapis.com:8443", true, "docs", "k", "docs.storage.googleapis.com:8443", "/k"},
      {"s3.amazonaws.com", true, "my.docs", "k", "s3.amazonaws.com", "/my.docs/k"},
      {"s3.amazonaws.com", false, "my.docs", "k", "my.docs.s3.amazonaws.com", "/k"},
      {"s3.amazonaws.com", true, "My_Docs", "k", "s3.amazonaws.com", "/My_Docs/k"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket + " " + c.key);
    const Address address = addressFor(endpointFor(c.endpoint, c.secure), c.bucket, c.key);
    EXPECT_EQ(address.hostHeader, c.hostHeader);
    EXPECT_EQ(address.path, c.path);
  }
}

}  // namespace
}  // namespace store
