// Stop requests by signal: SIGTERM, SIGINT and SIGHUP are taken by a watcher thread instead of
// ending the process, so the service can finish the object in hand; a second signal is handed on as
// well.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace os {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and in every thread started after it.
// Call first thing in main(). Child processes start with an empty mask of their own (os/runner.h).
void blockStopSignals();

// A thread that waits for SIGTERM, SIGINT or SIGHUP and calls `onStop` with it, then waits for a
// second one and calls `onSecondStop` with that. Both run on the watcher's thread. Destroying the
// watcher ends the thread within a fraction of a second; a handler that is running is waited for.
class StopWatcher {
 public:
  StopWatcher(std::function<void(int signal)> onStop, std::function<void(int signal)> onSecondStop);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  // The next stop signal, or 0 once the watcher is being destroyed.
  int waitForSignal() const;

  std::atomic<bool> ending_ = false;
  std::thread thread_;
};

// "SIGTERM", "SIGINT" or "SIGHUP".
std::string stopSignalName(int signal);

}  // namespace os
