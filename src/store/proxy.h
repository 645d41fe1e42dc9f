// The HTTP proxy a request uses, chosen from the proxy environment variables.
#pragma once

#include <string>
#include <string_view>

namespace store {

struct ProxyEnvironment {
  std::string httpProxy;   // for http:// requests
  std::string httpsProxy;  // for https:// requests
  std::string noProxy;     // comma-separated hosts, domains, IPs and CIDR ranges to reach directly
  // Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each falling back to its lower-case name when
  // unset or empty.
  static ProxyEnvironment fromProcess();
};

// The proxy URL for a request to `host` (name or IP, brackets optional), or "" to connect directly.
// Loopback hosts and hosts that a NO_PROXY entry matches ("*", a domain with or without a leading
// "." or "*.", which covers its subdomains, an IP or a CIDR range; a ":port" is ignored) go
// direct. A proxy given without a scheme gets "http://".
std::string proxyFor(const ProxyEnvironment& environment, bool secure, std::string_view host);

}  // namespace store
