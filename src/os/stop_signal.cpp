#include "os/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace os {

namespace {

sigset_t signalSet(std::initializer_list<int> members) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int member : members) {
    sigaddset(&signals, member);
  }
  return signals;
}

sigset_t stopSignals() {
  return signalSet({SIGTERM, SIGINT});
}

// The next of `signals`, or 0 once `ending` is set. Signals are waited for in short slices so that
// a watcher's destructor is noticed.
int waitForSignal(const sigset_t& signals, const std::atomic<bool>& ending) {
  const timespec slice{0, 100'000'000};
  while (!ending) {
    const int received = sigtimedwait(&signals, nullptr, &slice);
    if (received > 0) {
      return received;
    }
  }
  return 0;
}

}  // namespace

void blockStopSignals() {
  const sigset_t signals = signalSet({SIGTERM, SIGINT, SIGHUP});
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopWatcher::StopWatcher(std::function<void(int signal)> onStop,
                         std::function<void(int signal)> onSecondStop) {
  thread_ = std::thread([this, onStop = std::move(onStop), onSecondStop = std::move(onSecondStop)] {
    const sigset_t signals = stopSignals();
    if (const int first = waitForSignal(signals, ending_); first != 0) {
      onStop(first);
      if (const int second = waitForSignal(signals, ending_); second != 0) {
        onSecondStop(second);
      }
    }
  });
}

StopWatcher::~StopWatcher() {
  ending_ = true;
  thread_.join();
}

ReloadWatcher::ReloadWatcher(std::function<void()> onReload) {
  thread_ = std::thread([this, onReload = std::move(onReload)] {
    const sigset_t signals = signalSet({SIGHUP});
    while (waitForSignal(signals, ending_) != 0) {
      onReload();
    }
  });
}

ReloadWatcher::~ReloadWatcher() {
  ending_ = true;
  thread_.join();
}

std::string stopSignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace os
