// The pace of subscription requests: the first is offered at once; after the n-th request is
// taken, the next is offered a random wait in [0, min(30 s, 2^n s)] later. The wait runs while
// the stream of the request just taken is open, so a stream that lasted longer is renewed at
// once. The count never starts over.
#pragma once

#include <chrono>
#include <optional>

#include "os/retry.h"

namespace events {

class RenewalPacer {
 public:
  explicit RenewalPacer(os::Timer timer);

  // Blocks until the next request may be sent, then starts the wait for the one after it.
  void take();

 private:
  os::Timer timer_;
  int taken_ = 0;
  std::optional<std::chrono::steady_clock::time_point> nextOffer_;
};

}  // namespace events
