// The whole-request clocks of the endpoint's connections: a connection's clock starts when it is
// accepted and again when a request on it has been answered, so that a client trickling its
// request a byte at a time (which an idle timeout never ends) is overdue once the deadline passes.
// Not thread-safe: the server guards it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace metrics {

class ConnectionClocks {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionClocks(Clock::duration deadline) : deadline_(deadline) {}

  // The connection `id` was accepted on socket `fd` at `now`.
  void opened(const void* id, int fd, Clock::time_point now);
  // A request on `id` has been answered at `now`: its next one gets a deadline of its own.
  void answered(const void* id, Clock::time_point now);
  // `id` is closed (its socket is about to be): it is forgotten.
  void closed(const void* id);

  // The sockets of the connections whose deadline has passed at `now` and that were not returned
  // before; each is returned once until it is answered again.
  std::vector<int> overdue(Clock::time_point now);
  // When the next connection not yet returned by `overdue` falls due; none when there is none.
  std::optional<Clock::time_point> nextDue() const;

 private:
  struct Connection {
    int fd;
    Clock::time_point since;
    bool overdue = false;
  };

  Clock::duration deadline_;
  std::map<const void*, Connection> open_;
};

}  // namespace metrics
