#include "stop_signal.h"

#include <csignal>
#include <string>
#include <thread>

#include "fatal.h"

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

void watchStopSignals(std::function<void()> onStop) {
  std::thread([onStop = std::move(onStop)] {
    waitForStopSignal();
    onStop();
    const int second = waitForStopSignal();
    fatalStop(Error{std::string("stopped by a second ") +
                    (second == SIGINT ? "SIGINT" : "SIGTERM") + " while an object was in hand"});
  }).detach();
}
