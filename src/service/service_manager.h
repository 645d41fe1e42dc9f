// Telling the service manager how the service is doing, by systemd's notification protocol: one
// datagram per note to the local socket that NOTIFY_SOCKET names. Where it is unset or empty
// nothing is told. A note never waits: one the manager's socket has no room for is dropped, and
// the first note that cannot be told is said once on standard error (printNote). The service
// runs the same with or without a manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "metrics/counters.h"
#include "os/datagram_socket.h"
#include "os/mutex.h"
#include "result/result.h"

// The STATUS= text while the service listens: what it does now (waiting, the object in hand, or
// how many are in flight), how far the objects in hand have been read (once a byte was, or their
// size is known: progressText), how many objects were moved so far with the local time of the
// last one (`lastMove`, that of counts.lastMove), the failed uploads, if any, and a warning after
// them, if any.
//   "Waiting for events; no object moved yet"
//   "Moving photos/a.jpg: 1.2 of 4.0 GiB; 1 object moved, the last at 2026/12/30 08:40:12"
//   "Moving 3 objects: 0.5 of 1.6 MiB; 12 objects moved, the last at 2026/12/30 08:40:12; 2
//   uploads failed"
//   "Waiting for events; no object moved yet; the recipient key F expires on 2027-01-05, in 3 days"
std::string statusText(const metrics::Snapshot& counts, const std::optional<std::tm>& lastMove,
                       const std::optional<std::string>& warning = std::nullopt);

// `read` bytes of `size` (where known) in the unit of the larger, with one decimal from KiB up:
// "1.2 of 4.0 GiB", "512 of 1000 B", "3.5 MiB" (size unknown).
std::string progressText(std::uint64_t read, std::optional<std::uint64_t> size);

// The line said on standard error when a note was not told: "Status note dropped: REASON; later
// drops are not reported", REASON "the service manager's socket is full" or the error's text.
std::string droppedNoteLine(const std::optional<Error>& failure);

// Threads: every member may be called from any thread at once; `mutex_` guards the fields below
// it. None of them waits for the manager.
class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET and opens a socket of its own for it; nothing is sent yet. The manager
  // is the process's one (startingUp) until it is destroyed.
  ServiceManager();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // READY=1 with the first STATUS=: the service listens for events.
  void ready();

  // Sends the STATUS= of the process's counters now.
  void progressed();

  // STATUS="Starting: WHAT" through the process's manager, if there is one, while start-up
  // waits: nothing once it is ready().
  static void startingUp(const std::string& what);

  // The warning that the status text ends with from now on; nullopt for none. Sends the new
  // STATUS= once the service is ready.
  void warn(std::optional<std::string> warning);

  // STOPPING=1: a stop request arrived.
  void stopping();

  // Bytes of an object in hand were read (the process counters' read observer, from the first
  // manager on): sends the STATUS= of the process's counters through the process's manager once
  // it is ready, at most once every kProgressPause.
  static void objectProgressed();
  static constexpr std::chrono::milliseconds kProgressPause{1000};

 private:
  // Sends `state`.
  void tell(const std::string& state) REQUIRES(mutex_);

  os::Mutex mutex_;
  // None: there is no manager to tell.
  std::optional<Result<os::DatagramSocket>> socket_ GUARDED_BY(mutex_);
  bool dropSaid_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> warning_ GUARDED_BY(mutex_);
  bool ready_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastProgressNote_ GUARDED_BY(mutex_);
};
