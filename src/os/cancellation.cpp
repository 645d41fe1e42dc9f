#include "os/cancellation.h"

namespace os {

void Cancellation::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  raised_.notify_all();
}

bool Cancellation::sleepFor(std::chrono::steady_clock::duration pause) const {
  std::unique_lock lock(mutex_);
  return !raised_.wait_for(lock, pause, [&] { return cancelled_.load(); });
}

}  // namespace os
