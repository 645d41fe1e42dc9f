#include "events/jetstream/nats_options.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "text/ascii.h"

namespace events {

namespace {

constexpr std::string_view kPlain = "nats://";
constexpr std::string_view kSecure = "tls://";

// Whether `text` begins with a URL's scheme: a letter, then letters, digits, "+", "-" or ".",
// then "://".
bool beginsWithScheme(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0 ||
      !(text::isAsciiLower(text.front()) || text::isAsciiUpper(text.front()))) {
    return false;
  }
  for (char c : text.substr(0, end)) {
    if (!text::isAsciiAlnum(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// The servers of a list: a comma ends one only where a scheme follows it, so that a comma in a
// password or token stays inside its URL and is masked with it. An empty list has one empty piece.
std::vector<std::string_view> piecesOf(std::string_view list) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t comma = list.find(','); comma != std::string_view::npos;
       comma = list.find(',', comma + 1)) {
    if (beginsWithScheme(list.substr(comma + 1))) {
      pieces.push_back(list.substr(begin, comma - begin));
      begin = comma + 1;
    }
  }
  pieces.push_back(list.substr(begin));
  return pieces;
}

// Where the user information of `url` begins: after its scheme's "://", or at 0 without one.
std::size_t authorityStart(std::string_view url) {
  const std::size_t scheme = url.find("://");
  return scheme == std::string_view::npos ? 0 : scheme + 3;
}

std::string printableUrl(std::string_view url) {
  const std::size_t start = authorityStart(url);
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) {
    return std::string(url);
  }
  const std::string_view user = url.substr(start, at - start);
  const std::size_t colon = user.find(':');
  const std::string shown =
      colon == std::string_view::npos ? "***" : std::string(user.substr(0, colon)) + ":***";
  return std::string(url.substr(0, start)) + shown + std::string(url.substr(at));
}

bool isHostNameChar(char c) {
  return text::isAsciiAlnum(c) || c == '-' || c == '.' || c == '_';
}

bool isPort(std::string_view digits) {
  unsigned port = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, port);
  return !digits.empty() && error == std::errc() && stop == end && port >= 1 && port <= 65535;
}

bool isIpv6(std::string_view text) {
  std::array<unsigned char, 16> address{};
  const std::string copy(text);
  return copy.find('\0') == std::string::npos &&
         ::inet_pton(AF_INET6, copy.c_str(), address.data()) == 1;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; "" when it is none of them.
std::string hostOf(std::string_view hostAndPort) {
  std::string_view host;
  std::string_view rest;
  if (hostAndPort.starts_with('[')) {
    const std::size_t close = hostAndPort.find(']');
    if (close == std::string_view::npos || !isIpv6(hostAndPort.substr(1, close - 1))) {
      return "";
    }
    host = hostAndPort.substr(1, close - 1);
    rest = hostAndPort.substr(close + 1);
  } else {
    const std::size_t colon = hostAndPort.find(':');
    host = hostAndPort.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : hostAndPort.substr(colon);
    for (char c : host) {
      if (!isHostNameChar(c)) {
        return "";
      }
    }
  }
  if (!rest.empty() && (!rest.starts_with(':') || !isPort(rest.substr(1)))) {
    return "";
  }
  return std::string(host);
}

Result<NatsServer> serverOf(std::string_view url) {
  NatsServer server{std::string(url), printableUrl(url), "", url.starts_with(kSecure)};
  if (!url.starts_with(kPlain) && !server.secure) {
    return fail("\"" + server.printable + "\" begins with neither nats:// nor tls://");
  }
  std::string_view rest = url.substr(authorityStart(url));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  server.host = hostOf(rest);
  if (server.host.empty()) {
    return fail("\"" + server.printable +
                "\" is not SCHEME://HOST or SCHEME://HOST:PORT (an IPv6 address in brackets, a "
                "port from 1 to 65535, nothing after it)");
  }
  return server;
}

}  // namespace

Result<std::vector<NatsServer>> parseNatsServers(std::string_view list) {
  std::vector<NatsServer> servers;
  for (std::string_view piece : piecesOf(list)) {
    Result<NatsServer> server = serverOf(piece);
    if (!server) {
      return std::unexpected(server.error());
    }
    servers.push_back(std::move(*server));
  }
  for (const NatsServer& server : servers) {
    if (server.secure != servers.front().secure) {
      return fail("\"" + printableServers(list) + "\" mixes nats:// and tls://");
    }
    if (server.secure && server.host != servers.front().host) {
      return fail("\"" + printableServers(list) +
                  "\" names several hosts over tls://, but the certificates are checked for one "
                  "host name");
    }
  }
  return servers;
}

std::string printableServers(std::string_view list) {
  std::vector<NatsServer> shown;
  for (std::string_view piece : piecesOf(list)) {
    shown.push_back(NatsServer{"", printableUrl(piece), "", false});
  }
  return printableServers(shown);
}

std::string printableServers(const std::vector<NatsServer>& servers) {
  std::string shown;
  for (std::size_t k = 0; k < servers.size(); ++k) {
    shown += (k == 0 ? "" : ",") + servers[k].printable;
  }
  return shown;
}

std::string quotedName(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

}  // namespace events
