#include "stop_signal.h"

#include <csignal>
#include <thread>

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

int waitForStopSignal() {
  const sigset_t signals = stopSignals();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

}  // namespace

void blockStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void watchStopSignals(std::function<void(int signal)> onStop,
                      std::function<void(int signal)> onSecondStop) {
  std::thread([onStop = std::move(onStop), onSecondStop = std::move(onSecondStop)] {
    onStop(waitForStopSignal());
    onSecondStop(waitForStopSignal());
  }).detach();
}

std::string stopSignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}
