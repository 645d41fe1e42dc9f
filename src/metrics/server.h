// The metrics endpoint: GET /metrics and GET /healthz over HTTP, served by libmicrohttpd on a
// thread of its own.
#pragma once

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

class Server {
 public:
  // Listens on `address` and serves until the server is destroyed. At most 8 connections at a
  // time, each closed after 10 s without a request; any other path is 404, any other method 405.
  // A failure to listen is returned as "cannot listen on HOST:PORT: ERROR".
  static Result<std::unique_ptr<Server>> start(const ListenAddress& address, Answers answers);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port it listens on.
  std::uint16_t port() const { return port_; }

 private:
  Server(Answers answers, std::uint16_t port) : answers_(std::move(answers)), port_(port) {}

  Answers answers_;
  std::uint16_t port_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace metrics
