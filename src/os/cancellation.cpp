#include "os/cancellation.h"

#include <utility>

namespace os {

void Cancellation::cancel() {
  {
    MutexLock lock(mutex_);
    if (cancelled_.exchange(true)) {
      return;
    }
    for (const CancellationWatch* watch : watches_) {
      watch->action_();
    }
  }
  raised_.notify_all();
}

bool Cancellation::sleepFor(std::chrono::steady_clock::duration pause) const {
  MutexLock lock(mutex_);
  return !lock.waitFor(raised_, pause, [&] { return cancelled_.load(); });
}

CancellationWatch::CancellationWatch(const Cancellation& cancellation, std::function<void()> action)
    : cancellation_(cancellation), action_(std::move(action)) {
  MutexLock lock(cancellation_.mutex_);
  if (cancellation_.cancelled_) {
    action_();
  } else {
    cancellation_.watches_.insert(this);
  }
}

CancellationWatch::~CancellationWatch() {
  MutexLock lock(cancellation_.mutex_);
  cancellation_.watches_.erase(this);
}

}  // namespace os
