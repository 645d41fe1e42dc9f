// Telling the service manager how the service is doing, by systemd's notification protocol: one
// datagram per note to the local socket that NOTIFY_SOCKET names. Where it is unset or empty
// nothing is told. A note never waits: one the manager's socket has no room for is dropped, and
// the first note that cannot be told is said once on standard error (printNote). The service
// runs the same with or without a manager.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "os/datagram_socket.h"
#include "result.h"

// The STATUS= text: how many objects were moved so far and the local time of the last one, and a
// warning after them, if any.
//   "Waiting for events; no object moved yet"
//   "Waiting for events; 1 object moved, the last at 2026/12/30 08:40:12"
//   "Waiting for events; no object moved yet; the recipient key F expires on 2027-01-05, in 3 days"
std::string statusText(std::uint64_t moved, const std::optional<std::tm>& lastMoved,
                       const std::optional<std::string>& warning = std::nullopt);

// The line said on standard error when a note was not told: "Status note dropped: REASON; later
// drops are not reported", REASON "the service manager's socket is full" or the error's text.
std::string droppedNoteLine(const std::optional<Error>& failure);

// Threads: every member may be called from any thread at once; `mutex_` guards the fields below
// it. None of them waits for the manager.
class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET and opens a socket of its own for it; nothing is sent yet.
  ServiceManager();

  // READY=1 with the first STATUS=: the service listens for events.
  void ready();

  // Counts an object moved to the target now and sends the new STATUS=.
  void objectMoved();

  // The warning that the status text ends with from now on; nullopt for none. Sends the new
  // STATUS= once the service is ready.
  void warn(std::optional<std::string> warning);

  // STOPPING=1: a stop request arrived.
  void stopping();

 private:
  // Sends `state`; the caller holds mutex_.
  void tell(const std::string& state);

  std::mutex mutex_;
  std::optional<Result<os::DatagramSocket>> socket_;  // none: there is no manager to tell
  bool dropSaid_ = false;
  std::uint64_t moved_ = 0;
  std::optional<std::tm> lastMoved_;
  std::optional<std::string> warning_;
  bool ready_ = false;
};
