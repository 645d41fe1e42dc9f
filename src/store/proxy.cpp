// Proxy selection from the environment.
#include "store/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "text/ascii.h"
#include "text/trim.h"

namespace store {

namespace {

// IPv4 addresses are held in their IPv4-mapped IPv6 form, so one comparison serves both.
using IpAddress = std::array<unsigned char, 16>;
// Bits ahead of the IPv4 part in the mapped form: 80 zeros and 16 ones. An IPv4 prefix length is
// counted on top of them, so /8 becomes 104.
constexpr int kMappedPrefixBits = 96;

std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      // Copied into a string at once, since a later change of the environment may invalidate the
      // pointer from getenv.
      return value;
    }
  }
  return "";
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Tries IPv6 first, then dotted IPv4 written into the last four bytes. The copy exists because
// inet_pton needs a terminated string.
std::optional<IpAddress> parseIp(std::string_view text) {
  const std::string terminated(text);
  // inet_pton would stop at an embedded NUL and accept the part before it as the whole address.
  if (terminated.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  IpAddress address{};
  if (inet_pton(AF_INET6, terminated.c_str(), address.data()) == 1) {
    return address;
  }
  address[10] = address[11] = 0xff;
  if (inet_pton(AF_INET, terminated.c_str(), address.data() + 12) == 1) {
    return address;
  }
  return std::nullopt;
}

bool isIpv4Mapped(const IpAddress& address) {
  return std::all_of(address.begin(), address.begin() + 10,
                     [](unsigned char b) { return b == 0; }) &&
         address[10] == 0xff && address[11] == 0xff;
}

// Compares the first `bits` bits, at most 128; with 0 every pair of addresses matches.
bool samePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // The last byte may count only in part: for 12 bits the first mask is 0xff and the second,
    // with 4 bits left, 0xf0.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) {
      return false;
    }
  }
  return true;
}

// Expects `host` in lower case and without brackets, as proxyFor prepares it.
bool isLoopback(std::string_view host, const std::optional<IpAddress>& ip) {
  if (host == "localhost" || host.ends_with(".localhost")) {
    return true;
  }
  if (!ip) {
    return false;
  }
  static const IpAddress kIpv6Loopback = *parseIp("::1");
  static const IpAddress kIpv4Loopback = *parseIp("127.0.0.0");
  return *ip == kIpv6Loopback || samePrefix(*ip, kIpv4Loopback, kMappedPrefixBits + 8);
}

// "10.0.0.0/8" or "fd00::/8" as an address and a prefix length counted on the mapped form.
struct Cidr {
  IpAddress network;
  int bits;
};

std::optional<Cidr> parseCidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<IpAddress> network = parseIp(text.substr(0, slash));
  const std::string_view lengthText = text.substr(slash + 1);
  // Keeps this value when no number can be read; a negative length that does parse is refused by
  // the range check below.
  int bits = -1;
  const auto [end, error] =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), bits);
  if (!network || lengthText.empty() || error != std::errc() ||
      end != lengthText.data() + lengthText.size()) {
    return std::nullopt;
  }
  const int offset = isIpv4Mapped(*network) ? kMappedPrefixBits : 0;
  if (bits < 0 || bits + offset > 128) {
    return std::nullopt;
  }
  return Cidr{*network, bits + offset};
}

// An entry without its port: "host:port" and "[v6]:port" lose the port, a bare IPv6 stays whole.
std::string_view withoutPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    // "[::1]:80" is cut to "[::1]", then to "::1". Without a closing bracket npos + 1 wraps to 0
    // and the result is empty, which matches no host.
    return withoutBrackets(entry.substr(0, entry.find(']') + 1));
  }
  const std::size_t colon = entry.find(':');
  // Exactly one colon separates a port; a second one means an IPv6 address.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

// "example.com", ".example.com" and "*.example.com" all cover example.com and its subdomains.
bool matchesDomain(std::string_view host, std::string_view domain) {
  // Leaves ".example.com" for the next check, which drops the dot.
  if (domain.starts_with("*.")) {
    domain.remove_prefix(1);
  }
  if (domain.starts_with('.')) {
    domain.remove_prefix(1);
  }
  // An entry of "." or "*." ends up here; as an empty suffix it would match a host name with a
  // trailing dot.
  if (domain.empty()) {
    return false;
  }
  // The dot before the suffix keeps "notexample.com" from matching "example.com". The size test
  // must come first, or the index would wrap.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool matchesEntry(std::string_view host, const std::optional<IpAddress>& ip,
                  std::string_view entry) {
  if (entry == "*") {
    return true;
  }
  // An entry that reads as a range or an address is decided on numbers alone. A host given by name
  // has no `ip` and is not looked up, so it cannot match one.
  if (const std::optional<Cidr> range = parseCidr(entry)) {
    return ip && samePrefix(*ip, range->network, range->bits);
  }
  const std::string_view name = withoutPort(entry);
  if (const std::optional<IpAddress> address = parseIp(name)) {
    return ip && *ip == *address;
  }
  return matchesDomain(host, name);
}

bool bypassesProxy(std::string_view host, std::string_view noProxy) {
  const std::optional<IpAddress> ip = parseIp(host);
  if (isLoopback(host, ip)) {
    return true;
  }
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    // Without a comma the count is npos, and substr takes the rest of the list.
    const std::string entry =
        text::asciiLowerCase(text::trimmed(noProxy.substr(0, comma), text::kSpaceAndTab));
    // Empty entries, as in "a,,b", are skipped.
    if (!entry.empty() && matchesEntry(host, ip, entry)) {
      return true;
    }
    noProxy.remove_prefix(comma == std::string_view::npos ? noProxy.size() : comma + 1);
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  // The values are positional and must follow the order of the fields in ProxyEnvironment.
  return ProxyEnvironment{environmentValue("HTTP_PROXY", "http_proxy"),
                          environmentValue("HTTPS_PROXY", "https_proxy"),
                          environmentValue("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnvironment& environment, bool secure, std::string_view host) {
  const std::string proxy(
      text::trimmed(secure ? environment.httpsProxy : environment.httpProxy, text::kSpaceAndTab));
  // Entries are lowered in bypassesProxy and the host here, so the comparisons in between can be
  // exact.
  const std::string name = text::asciiLowerCase(withoutBrackets(host));
  if (proxy.empty() || bypassesProxy(name, environment.noProxy)) {
    return "";
  }
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

}  // namespace store
