// The transport settings every store connection is made with: time limits, proxies and extra
// trusted certificates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "store/proxy.h"

namespace store {

// Bounds on the time an answer takes, for calls that must end however a server answers (the
// listings). An exchange that breaks one fails with a text that says which.
struct AnswerLimits {
  std::chrono::seconds deadline;  // the whole answer, counted from the end of the request body
  std::uint64_t minimumBytes;     // at least this many body bytes arrive ...
  std::chrono::seconds window;    // ... in each such span once the answer's headers are in
};

struct TransportOptions {
  std::chrono::seconds connectTimeout{30};  // TCP and TLS together
  std::chrono::seconds tlsHandshakeTimeout{10};
  std::chrono::seconds responseHeaderTimeout{60};  // counted from the end of the request body
  std::optional<AnswerLimits> answerLimits;        // none: an answer may take as long as it goes on
  ProxyEnvironment proxies;
  std::string extraCaFile;  // PEM certificates trusted besides the system's; "" for none

  // The defaults, with proxies and SSL_CERT_FILE taken from the process environment. Read once
  // at start; every connection is then made from the options read.
  static TransportOptions fromEnvironment();
};

}  // namespace store
