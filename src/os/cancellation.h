// A request to give up waiting, raised once from any thread and seen by the waits that watch it:
// pauses between tries, pauses between subscription requests, network transfers and child
// processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <set>

#include "os/mutex.h"

namespace os {

class CancellationWatch;

// Thread-safe: every member may be called from any thread. `mutex_` guards the watches and the
// wake-up of sleepFor(); the flag itself is atomic so that transfers can poll it cheaply.
class Cancellation {
 public:
  // Raises the request, calls the action of every watch that lives and wakes every sleeper.
  // Calling it again changes nothing.
  void cancel();

  // True once cancel() has been called.
  bool cancelled() const { return cancelled_.load(); }

  // Sleeps for `pause` or until cancel(), whichever comes first. False when cancelled.
  bool sleepFor(std::chrono::steady_clock::duration pause) const;

 private:
  friend class CancellationWatch;

  std::atomic<bool> cancelled_ = false;
  mutable Mutex mutex_;
  mutable std::condition_variable raised_;
  mutable std::set<const CancellationWatch*> watches_ GUARDED_BY(mutex_);
};

// While it lives, the request of `cancellation` calls `action` once: on the thread that calls
// cancel(), or at once on this thread when the request was raised before. It is never called
// after the watch has ended. The action runs with the cancellation locked, so it must be short
// and must not use that cancellation.
class CancellationWatch {
 public:
  CancellationWatch(const Cancellation& cancellation, std::function<void()> action);
  ~CancellationWatch();
  CancellationWatch(const CancellationWatch&) = delete;
  CancellationWatch& operator=(const CancellationWatch&) = delete;

 private:
  friend class Cancellation;

  const Cancellation& cancellation_;
  std::function<void()> action_;
};

}  // namespace os
