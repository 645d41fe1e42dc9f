// The transport settings every store connection is made with: time limits, proxies and extra
// trusted certificates.
#pragma once

#include <chrono>
#include <string>

#include "store/proxy.h"

namespace store {

struct TransportOptions {
  std::chrono::seconds connectTimeout{30};  // TCP and TLS together
  std::chrono::seconds tlsHandshakeTimeout{10};
  std::chrono::seconds responseHeaderTimeout{60};  // counted from the end of the request body
  ProxyEnvironment proxies;
  std::string extraCaFile;  // PEM certificates trusted besides the system's; "" for none

  // The defaults, with proxies and SSL_CERT_FILE taken from the process environment. Read once
  // at start; every connection is then made from the options read.
  static TransportOptions fromEnvironment();
};

}  // namespace store
