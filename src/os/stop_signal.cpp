#include "os/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace os {

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);  // a closed terminal or a supervisor's hang-up
  return signals;
}

}  // namespace

void blockStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopWatcher::StopWatcher(std::function<void(int signal)> onStop,
                         std::function<void(int signal)> onSecondStop) {
  thread_ = std::thread([this, onStop = std::move(onStop), onSecondStop = std::move(onSecondStop)] {
    if (const int first = waitForSignal(); first != 0) {
      onStop(first);
      if (const int second = waitForSignal(); second != 0) {
        onSecondStop(second);
      }
    }
  });
}

StopWatcher::~StopWatcher() {
  ending_ = true;
  thread_.join();
}

// Signals are waited for in short slices so that the destructor is noticed.
int StopWatcher::waitForSignal() const {
  const sigset_t signals = stopSignals();
  const timespec slice{0, 100'000'000};
  while (!ending_) {
    const int received = sigtimedwait(&signals, nullptr, &slice);
    if (received > 0) {
      return received;
    }
  }
  return 0;
}

std::string stopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

}  // namespace os
