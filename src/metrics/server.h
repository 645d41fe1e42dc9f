// The metrics endpoint: GET /metrics and GET /healthz over HTTP, served by libmicrohttpd on a
// thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "result/result.h"

struct MHD_Daemon;

namespace metrics {

// Where the endpoint listens: an IP address (no brackets) and a port.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;  // 0: one the system chooses (tests)
};

// What the endpoint answers with; both are called on the server's thread and must be thread-safe.
struct Answers {
  std::function<std::string()> metrics;  // the /metrics document (exposition.h)
  std::function<bool()> healthy;         // /healthz: 200 when true, else 503
};

// How much the endpoint's clients may hold. The defaults let a scraper in while hundreds of slow
// or stalled clients are connected, and bound how long each of them holds its place.
struct Limits {
  unsigned connections = 512;        // at once; more wait in the listen queue
  std::chrono::seconds idle{10};     // a connection that sends nothing for this long is closed
  std::chrono::seconds request{10};  // from its accept, or its last answer, to the next answer
};

class DeadlineWatch;  // server.cpp

class Server {
 public:
  // Listens on `address` and serves until the server is destroyed, within `limits`: a connection
  // whose request is not whole and answered within `limits.request` is closed, however slowly it
  // sends. Any other path is 404, any other method 405. A failure to listen is returned as
  // "cannot listen on HOST:PORT: ERROR".
  static Result<std::unique_ptr<Server>> start(const ListenAddress& address, Answers answers,
                                               Limits limits = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port it listens on.
  std::uint16_t port() const { return port_; }

 private:
  Server(Answers answers, std::uint16_t port, std::unique_ptr<DeadlineWatch> watch);

  Answers answers_;
  std::uint16_t port_;
  std::unique_ptr<DeadlineWatch> watch_;  // outlives the daemon, whose threads call it
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace metrics
