#include "service/stop_control.h"

#include <utility>

StopControl::StopControl(os::Cancellation& giveUpWaits) : giveUpWaits_(giveUpWaits) {}

void StopControl::stop(int signal) {
  os::MutexLock lock(mutex_);
  signal_ = signal;
  if (endListening_) {
    endListening_();
  } else {
    giveUpWaits_.cancel();
  }
}

std::vector<store::Client*> StopControl::giveUp() {
  os::MutexLock lock(mutex_);
  if (targets_.empty() || leaving_) {
    return {};
  }
  givingUp_ = true;
  giveUpWaits_.cancel();
  return targets_;
}

bool StopControl::listen(std::function<void()> endListening, std::vector<store::Client*> targets) {
  os::MutexLock lock(mutex_);
  if (signal_ != 0) {
    return false;  // the caller ends without listening: a second signal has nothing to give up
  }
  endListening_ = std::move(endListening);
  targets_ = std::move(targets);
  return true;
}

bool StopControl::leave() {
  os::MutexLock lock(mutex_);
  endListening_ = nullptr;
  leaving_ = true;
  return !givingUp_;
}

int StopControl::signal() {
  os::MutexLock lock(mutex_);
  return signal_;
}
