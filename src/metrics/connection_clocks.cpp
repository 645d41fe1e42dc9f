#include "metrics/connection_clocks.h"

namespace metrics {

void ConnectionClocks::opened(const void* id, int fd, Clock::time_point now) {
  open_.insert_or_assign(id, Connection{fd, now});
}

void ConnectionClocks::answered(const void* id, Clock::time_point now) {
  if (const auto found = open_.find(id); found != open_.end()) {
    found->second.since = now;
    found->second.overdue = false;
  }
}

void ConnectionClocks::closed(const void* id) {
  open_.erase(id);
}

std::vector<int> ConnectionClocks::overdue(Clock::time_point now) {
  std::vector<int> sockets;
  for (auto& [id, connection] : open_) {
    if (!connection.overdue && now - connection.since >= deadline_) {
      connection.overdue = true;
      sockets.push_back(connection.fd);
    }
  }
  return sockets;
}

std::optional<ConnectionClocks::Clock::time_point> ConnectionClocks::nextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, connection] : open_) {
    if (!connection.overdue && (!next || connection.since + deadline_ < *next)) {
      next = connection.since + deadline_;
    }
  }
  return next;
}

}  // namespace metrics
