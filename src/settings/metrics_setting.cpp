/*
 * Splits a listen address at its last colon and checks both halves before giving it back. The host
 * must be a literal address, as inet_pton looks up no names, and every bad form ends in the same
 * error text.
 */
#include "settings/metrics_setting.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <string>

namespace {

bool parsesAs(int family, const std::string& text) {
  std::array<unsigned char, 16> address{};
  // c_str() ends at the first NUL, so without this test a text with a NUL inside would be judged
  // by its front part alone.
  return text.find('\0') == std::string::npos &&
         ::inet_pton(family, text.c_str(), address.data()) == 1;
}

std::optional<std::uint16_t> portOf(std::string_view digits) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first non-digit without an error, so "9464x" is caught only by `end`
  // falling short of the text's end.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      digits.front() == '+' || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<std::optional<metrics::ListenAddress>> parseMetricsListen(std::string_view value) {
  if (value.empty()) {
    return std::nullopt;
  }
  const auto refused = [&] {
    return fail("METRICS_LISTEN: \"" + std::string(value) +
                "\" is not HOST:PORT with an IP address as HOST (IPv6 in brackets, such as "
                "[::1]:9464) and a port from 1 to 65535");
  };
  // The last colon is the one before the port, since an IPv6 address has colons itself:
  // "[::1]:9464" gives host "[::1]" and port "9464".
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    return refused();
  }
  std::string host(value.substr(0, colon));
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  }
  // The brackets choose the family. "::1:9464" splits into "::1" and "9464", and is refused
  // because a host without brackets must be IPv4.
  const bool valid = bracketed ? parsesAs(AF_INET6, host) : parsesAs(AF_INET, host);
  const std::optional<std::uint16_t> port = portOf(value.substr(colon + 1));
  if (!valid || !port) {
    return refused();
  }
  return metrics::ListenAddress{host, *port};
}
