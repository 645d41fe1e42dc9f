// Stop and reload requests by signal: SIGTERM and SIGINT ask the service to stop, SIGHUP to reload
// its key. Each is taken by a watcher thread instead of acting on the process, so the service can
// finish the objects in hand; a second stop signal is handed on as well.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace os {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and in every thread started after it.
// Call first thing in main(). Child processes start with an empty mask of their own (os/runner.h).
void blockStopSignals();

// A thread that waits for SIGTERM or SIGINT and calls `onStop` with it, then waits for a second
// one and calls `onSecondStop` with that. Both run on the watcher's thread. Destroying the watcher
// ends the thread within a fraction of a second; a handler that is running is waited for.
class StopWatcher {
 public:
  StopWatcher(std::function<void(int signal)> onStop, std::function<void(int signal)> onSecondStop);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  std::atomic<bool> ending_ = false;
  std::thread thread_;
};

// A thread that calls `onReload` for every SIGHUP, on the watcher's thread; a SIGHUP that comes
// while it runs is served once it has returned. Destroying the watcher ends the thread within a
// fraction of a second; a handler that is running is waited for. A SIGHUP before the watcher
// exists (blocked, so pending) is served when it starts.
class ReloadWatcher {
 public:
  explicit ReloadWatcher(std::function<void()> onReload);
  ~ReloadWatcher();
  ReloadWatcher(const ReloadWatcher&) = delete;
  ReloadWatcher& operator=(const ReloadWatcher&) = delete;

 private:
  std::atomic<bool> ending_ = false;
  std::thread thread_;
};

// "SIGTERM" or "SIGINT".
std::string stopSignalName(int signal);

}  // namespace os
