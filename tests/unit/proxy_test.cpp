/*
 * Checks the choice of a proxy in its two steps, joined by ProxyEnvironment: fromProcess reads the
 * environment variables into three strings, and proxyFor turns these, a secure flag and a host
 * into a proxy URL, or an empty string for a direct connection. Tests of the first step hold a
 * ProxyVariables, which has to be constructed before they set a variable and has to outlive the
 * read. Tests of the second step pass the strings in directly and leave the process environment
 * alone.
 */
#include "store/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace store {
namespace {

constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

// Sets the proxy variables for one test and restores the process environment afterwards.
class ProxyVariables {
 public:
  // Saves and then clears each variable, so that a proxy configured in the shell that runs the
  // tests cannot change a result. The value is copied into saved_ before unsetenv, which may
  // invalidate the pointer getenv returned.
  ProxyVariables() {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) {
        saved_[name] = value;
      }
      unsetenv(name);
    }
  }
  // A name absent from saved_ was not set before and is unset again; one that was set to an empty
  // string was saved as such and comes back empty, not unset.
  ~ProxyVariables() {
    for (const char* name : kProxyVariables) {
      auto found = saved_.find(name);
      if (found == saved_.end()) {
        unsetenv(name);
      } else {
        setenv(name, found->second.c_str(), 1);
      }
    }
  }
  // Only names listed in kProxyVariables are restored by the destructor; another name set here
  // would leak into later tests.
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(ProxyEnvironment, PrefersNonEmptyUpperCaseVariables) {
  ProxyVariables variables;
  variables.set("HTTP_PROXY", "http://upper:1");
  variables.set("http_proxy", "http://lower:1");
  // Set but empty counts as not set, so the lower-case variable below supplies the value.
  variables.set("HTTPS_PROXY", "");
  variables.set("https_proxy", "http://lower:2");
  variables.set("no_proxy", "example.com");
  const ProxyEnvironment environment = ProxyEnvironment::fromProcess();
  EXPECT_EQ(environment.httpProxy, "http://upper:1");
  EXPECT_EQ(environment.httpsProxy, "http://lower:2");
  EXPECT_EQ(environment.noProxy, "example.com");
}

TEST(ProxyEnvironment, EmptyWhenNothingIsSet) {
  ProxyVariables variables;
  const ProxyEnvironment environment = ProxyEnvironment::fromProcess();
  EXPECT_EQ(environment.httpProxy, "");
  EXPECT_EQ(environment.httpsProxy, "");
  EXPECT_EQ(environment.noProxy, "");
}

struct ProxyCase {
  std::string noProxy;
  bool secure;
  std::string host;
  bool proxied;
};

TEST(ProxyFor, ChoosesTheProxyBySchemeAndAddsAMissingScheme) {
  const ProxyEnvironment both{"proxy:3128", "https://secure-proxy:443", ""};
  EXPECT_EQ(proxyFor(both, false, "example.com"), "http://proxy:3128");
  EXPECT_EQ(proxyFor(both, true, "example.com"), "https://secure-proxy:443");

  const ProxyEnvironment httpOnly{"http://proxy:3128", "", ""};
  // A secure request does not fall back to the proxy for plain HTTP.
  EXPECT_EQ(proxyFor(httpOnly, true, "example.com"), "");
  EXPECT_EQ(proxyFor(ProxyEnvironment{}, false, "example.com"), "");
  EXPECT_EQ(proxyFor({"socks5h://proxy:1080", "", ""}, false, "example.com"),
            "socks5h://proxy:1080");
}

TEST(ProxyFor, GoesDirectToLoopbackAndNoProxyMatches) {
  const ProxyCase cases[] = {
      {"", false, "example.com", true},
      {"", false, "localhost", false},
      {"", false, "LocalHost", false},
      {"", false, "api.localhost", false},
      {"", false, "localhost.example.com", true},
      {"", false, "127.0.0.1", false},
      {"", false, "127.200.3.4", false},
      {"", false, "128.0.0.1", true},
      {"", false, "::1", false},
      {"", false, "[::1]", false},
      {"", false, "::ffff:127.0.0.1", false},
      {"", false, "::2", true},
      {"*", true, "example.com", false},
      {"example.com", false, "example.com", false},
      {"example.com", false, "a.b.example.com", false},
      {"example.com", false, "notexample.com", true},
      {"example.com", false, "example.com.evil", true},
      {".example.com", false, "example.com", false},
      {".example.com", false, "a.example.com", false},
      {"*.example.com", false, "a.example.com", false},
      {"Example.COM:8080", false, "s3.example.com", false},
      {"example.com", false, "S3.Example.com", false},
      {" other.org , ,example.com ", false, "example.com", false},
      {"other.org,", false, "example.com", true},
      {"10.0.0.0/8", false, "10.20.30.40", false},
      {"10.0.0.0/8", false, "11.0.0.1", true},
      {"10.0.0.0/8", false, "10.example.com", true},
      {"10.1.2.3/33", false, "10.1.2.3", true},
      {"192.168.1.7", false, "192.168.1.7", false},
      {"192.168.1.7:9000", false, "192.168.1.7", false},
      {"192.168.1.7", false, "192.168.1.8", true},
      {"0.0.0.0/0", false, "203.0.113.9", false},
      {"fd00::/8", false, "fd12::1", false},
      {"fd00::/8", false, "fe80::1", true},
      {"[2001:db8::1]:443", true, "2001:db8::1", false},
      {"2001:db8::1", true, "[2001:db8::1]", false},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.noProxy + " host=" + c.host);
    const ProxyEnvironment environment{"http://proxy:3128", "http://proxy:3128", c.noProxy};
    EXPECT_EQ(proxyFor(environment, c.secure, c.host), c.proxied ? "http://proxy:3128" : "");
  }
}

}  // namespace
}  // namespace store
