// Endpoint validation in three steps, each with its own error texts: the raw endpoint is split into
// host and port, the host is checked as an IP address or a domain name, then "scheme://endpoint"
// is parsed as a URL, which checks the port and the path.
#include "store/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "store/names.h"
#include "text/ascii.h"
#include "text/hex.h"
#include "text/query_escape.h"
#include "text/trim.h"

namespace store {

namespace {

constexpr std::size_t kMaxDomainLength = 255;
// Characters a domain name may not contain.
constexpr std::string_view kDomainForbidden = "`~!@#$%^&*()+={}[]|\\\"';:><?/";
// ASCII characters besides letters and digits that the host of a URL may contain.
constexpr std::string_view kUrlHostAllowed = "-_.~!$&'()*+,;=:[]<>\"";
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

bool parsesAs(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  std::array<unsigned char, 16> address;
  return inet_pton(family, std::string(text).c_str(), address.data()) == 1;
}

bool isIpAddress(std::string_view text) {
  return parsesAs(AF_INET, text) || parsesAs(AF_INET6, text);
}

bool isDomainName(std::string_view name) {
  name = text::trimmed(name, text::kWhiteSpace);
  return !name.empty() && name.size() <= kMaxDomainLength && !name.starts_with('-') &&
         !name.starts_with('_') && !name.starts_with('.') && !name.ends_with('-') &&
         !name.ends_with('_') && name.find_first_of(kDomainForbidden) == std::string_view::npos;
}

std::string badHostText(std::string_view endpoint) {
  // fixed text: keep as is
  return "Endpoint: " + std::string(endpoint) +
         " does not follow ip address or domain name standards.";
}

struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;
};

std::unexpected<Error> addressError(std::string_view address, std::string_view why) {
  return fail("address " + std::string(address) + ": " + std::string(why));
}

// Splits "host:port" or "[host]:port" at the last colon. A bracketed host must be all that stands
// before the colon, and an unbracketed one may hold no colon. The port is not checked.
Result<HostPort> splitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return addressError(hostport, kMissingPort);
  }
  std::string_view host;
  std::size_t openFrom = 0;   // where a stray "[" would start
  std::size_t closeFrom = 0;  // where a stray "]" would start
  if (hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return addressError(hostport, "missing ']' in address");
    }
    if (close + 1 != colon) {
      const bool colonFollows = close + 1 < hostport.size() && hostport[close + 1] == ':';
      return addressError(hostport, colonFollows ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addressError(hostport, kTooManyColons);
    }
  }
  if (hostport.find('[', openFrom) != std::string_view::npos) {
    return addressError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', closeFrom) != std::string_view::npos) {
    return addressError(hostport, "unexpected ']' in address");
  }
  return HostPort{host, hostport.substr(colon + 1)};
}

// `text` in double quotes for an error text, with quotes, backslashes and control bytes escaped so
// that the text stays on one line and shows every byte.
std::string quoted(std::string_view text) {
  static constexpr std::string_view kNamedEscapes = "\a\b\f\n\r\t\v";
  static constexpr std::string_view kEscapeLetters = "abfnrtv";
  std::string result = "\"";
  for (char c : text) {
    const std::size_t named = kNamedEscapes.find(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (named != std::string_view::npos) {
      result += '\\';
      result += kEscapeLetters[named];
    } else if (text::isAsciiControl(c)) {
      result += "\\x";
      text::appendHex(result, static_cast<unsigned char>(c));
    } else {
      result += c;
    }
  }
  return result + "\"";
}

std::unexpected<Error> urlError(std::string_view url, std::string_view why) {
  return fail("parse " + quoted(url) + ": " + std::string(why));
}

// Empty, or a colon followed by nothing or by the digits of a port from 1 to 65535.
bool isValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) {
    return true;
  }
  if (colonPort.front() != ':') {
    return false;
  }
  const std::string_view digits = colonPort.substr(1);
  unsigned long port = 0;
  for (char c : digits) {
    if (!text::isAsciiDigit(c)) {
      return false;
    }
    port = std::min(port * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
  }
  return digits.empty() || (port >= 1 && port <= 65535);
}

struct UrlParts {
  HostPort authority;
  std::string_view path;
};

// Parses "scheme://authority[/path][?query][#fragment]" as far as an endpoint needs: no control
// bytes, a port of digits only, a host of characters a host name or address may hold. Query and
// fragment are dropped; there is no user info, so an "@" makes the port or host invalid.
Result<UrlParts> parseUrl(std::string_view url) {
  url = url.substr(0, url.find('#'));
  if (std::any_of(url.begin(), url.end(), text::isAsciiControl)) {
    return urlError(url, "invalid control character in endpoint URL");
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find('?'));
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  // The host ends after its closing bracket (present: the raw check saw an IPv6 literal) or,
  // without brackets, at the last colon.
  const std::size_t hostEnd = authority.starts_with('[')
                                  ? authority.rfind(']') + 1
                                  : std::min(authority.rfind(':'), authority.size());
  const std::string_view colonPort = authority.substr(hostEnd);
  if (!isValidOptionalPort(colonPort)) {
    return urlError(url, "invalid port " + quoted(colonPort) + " after host");
  }
  std::string_view host = authority.substr(0, hostEnd);
  for (char c : host) {
    const bool ascii = static_cast<unsigned char>(c) < 0x80;
    if (ascii && !text::isAsciiAlnum(c) && kUrlHostAllowed.find(c) == std::string_view::npos) {
      return urlError(url,
                      "invalid character " + quoted(std::string_view(&c, 1)) + " in host name");
    }
  }
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  }
  return UrlParts{{host, colonPort.substr(colonPort.empty() ? 0 : 1)}, path};
}

// The host of the raw endpoint: all of it, or what splitting at the last colon leaves.
Result<std::string_view> rawHost(std::string_view endpoint) {
  if (endpoint.find(':') == std::string_view::npos) {
    return endpoint;
  }
  Result<HostPort> split = splitHostPort(endpoint);
  if (!split) {
    return std::unexpected(split.error());
  }
  return split->host;
}

bool isValidHost(std::string_view host, bool bracketed) {
  return bracketed ? parsesAs(AF_INET6, host) : isIpAddress(host) || isDomainName(host);
}

std::string hostHeaderFor(std::string_view host, std::string_view port, bool secure) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  std::string header;
  header.append(ipv6 ? "[" : "").append(host).append(ipv6 ? "]" : "");
  if (!port.empty() && port != (secure ? "443" : "80")) {
    header.append(":").append(port);
  }
  return header;
}

// The name lies between `prefix` and `suffix`, with something in between.
bool hasInfix(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// s3.amazonaws.com and the regional forms: s3.REGION, s3-REGION, s3.dualstack.REGION,
// s3-fips.REGION and their China counterparts under amazonaws.com.cn.
bool isAmazonHost(std::string_view host) {
  return host == "s3.amazonaws.com" || hasInfix(host, "s3.", ".amazonaws.com") ||
         hasInfix(host, "s3-", ".amazonaws.com") || hasInfix(host, "s3.", ".amazonaws.com.cn");
}

std::string percentEncode(std::string_view text, bool keepSlash) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    if (text::isUnreserved(c) || (keepSlash && c == '/')) {
      encoded += c;
      continue;
    }
    encoded += '%';
    text::appendHex(encoded, static_cast<unsigned char>(c), /*upper=*/true);
  }
  return encoded;
}

bool usesVirtualHost(const Endpoint& endpoint, std::string_view bucket) {
  // A dotted bucket name in the host would not match the provider's wildcard certificate.
  const bool dottedUnderTls = endpoint.secure && bucket.find('.') != std::string_view::npos;
  return cloudProvider(endpoint.host) != CloudProvider::none &&
         checkBucketNameStrict(bucket).has_value() && !dottedUnderTls;
}

}  // namespace

std::string Endpoint::baseUrl() const {
  return (secure ? "https://" : "http://") + hostHeader;
}

Result<Endpoint> parseEndpoint(std::string_view endpoint, bool secure) {
  Result<std::string_view> host = rawHost(endpoint);
  if (!host) {
    return std::unexpected(host.error());
  }
  if (!isValidHost(*host, endpoint.starts_with('['))) {
    return fail(badHostText(endpoint));
  }
  const std::string url = (secure ? "https://" : "http://") + std::string(endpoint);
  Result<UrlParts> parts = parseUrl(url);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  if (parts->path != "" && parts->path != "/") {
    return fail("Endpoint url cannot have fully qualified paths.");  // fixed text: keep as is
  }
  const HostPort& authority = parts->authority;
  return Endpoint{secure, std::string(authority.host),
                  hostHeaderFor(authority.host, authority.port, secure)};
}

CloudProvider cloudProvider(std::string_view host) {
  const std::string name = text::asciiLowerCase(host);
  if (name == "storage.googleapis.com") {
    return CloudProvider::google;
  }
  if (name == "aliyuncs.com" || name.ends_with(".aliyuncs.com")) {
    return CloudProvider::alibaba;
  }
  return isAmazonHost(name) ? CloudProvider::amazon : CloudProvider::none;
}

std::string encodePath(std::string_view key) {
  return percentEncode(key, true);
}

std::string encodeQueryComponent(std::string_view text) {
  return percentEncode(text, false);
}

Address addressFor(const Endpoint& endpoint, std::string_view bucket, std::string_view key) {
  if (bucket.empty()) {
    return {endpoint.hostHeader, "/"};
  }
  // Built with append: GCC 12 at -O3 warns falsely (-Wrestrict) on "/" + std::string.
  std::string path("/");
  if (usesVirtualHost(endpoint, bucket)) {
    path.append(encodePath(key));
    return {std::string(bucket).append(".").append(endpoint.hostHeader), path};
  }
  path.append(encodePath(bucket));
  if (!key.empty()) {
    path.append("/").append(encodePath(key));
  }
  return {endpoint.hostHeader, path};
}

}  // namespace store
