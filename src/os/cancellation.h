// A request to give up waiting, raised once from any thread and seen by the waits that watch it:
// pauses between tries, pauses between subscription requests and network transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace os {

// Thread-safe: every member may be called from any thread. `mutex_` guards nothing but the
// wake-up of sleepFor(); the flag itself is atomic so that transfers can poll it cheaply.
class Cancellation {
 public:
  // Raises the request and wakes every sleeper. Calling it again changes nothing.
  void cancel();

  // True once cancel() has been called.
  bool cancelled() const { return cancelled_.load(); }

  // Sleeps for `pause` or until cancel(), whichever comes first. False when cancelled.
  bool sleepFor(std::chrono::steady_clock::duration pause) const;

 private:
  std::atomic<bool> cancelled_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable raised_;
};

}  // namespace os
