// Telling the service manager (systemd, through sd_notify) how the service is doing. Every call
// does nothing where NOTIFY_SOCKET is unset, and a failure to tell is ignored: the service runs
// the same with or without a manager.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

// The STATUS= text: how many objects were moved so far and the local time of the last one, and a
// warning after them, if any.
//   "Waiting for events; no object moved yet"
//   "Waiting for events; 1 object moved, the last at 2026/12/30 08:40:12"
//   "Waiting for events; no object moved yet; the recipient key F expires on 2027-01-05, in 3 days"
std::string statusText(std::uint64_t moved, const std::optional<std::tm>& lastMoved,
                       const std::optional<std::string>& warning = std::nullopt);

// Threads: objectMoved() may be called from several at once; `mutex_` guards the counts.
class ServiceManager {
 public:
  // READY=1 with the first STATUS=: the service listens for events.
  void ready();

  // Counts an object moved to the target now and sends the new STATUS=.
  void objectMoved();

  // The warning that the status text ends with from now on; nullopt for none. Sends the new
  // STATUS= once the service is ready.
  void warn(std::optional<std::string> warning);

  // STOPPING=1: a stop request arrived. Safe to call from another thread than the others.
  static void stopping();

 private:
  std::mutex mutex_;
  std::uint64_t moved_ = 0;
  std::optional<std::tm> lastMoved_;
  std::optional<std::string> warning_;
  bool ready_ = false;
};
