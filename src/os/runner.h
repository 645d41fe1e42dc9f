// Runs an outside program with its standard input fed by the caller, its standard output passed
// to a sink and its standard error discarded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/cancellation.h"
#include "result/result.h"

namespace os {

// The write end of a child's standard input, valid while the feeder runs. It does not own the
// descriptor. Writing needs SIGPIPE ignored (ignoreWriteSignals), or a broken pipe kills us.
class StdinWriter {
 public:
  explicit StdinWriter(int fd) : fd_(fd) {}

  // Writes all of `bytes`. A real write failure is an error; a broken pipe (the child stopped
  // reading) counts as success, and every later write is dropped.
  Status write(std::string_view bytes);

  // True once a write has found the child's end of the pipe closed.
  bool closedByChild() const { return closedByChild_; }

  // The bytes the child's pipe took so far; dropped bytes are not counted.
  std::uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  int fd_;
  bool closedByChild_ = false;
  std::uint64_t bytesWritten_ = 0;
};

// Feeds the child's standard input; runs on the thread that called run() and must not throw.
using Feeder = std::function<Status(StdinWriter&)>;

// Takes one chunk of the child's standard output; runs on a drain thread and must not throw.
using Sink = std::function<Status(std::string_view)>;

// Runs `program` (looked up on PATH unless it holds a "/", no shell) with `args`, default signal
// dispositions, an empty signal mask and its own process group. `feed` fills its standard input,
// which is closed when `feed` returns; standard output goes to `sink` until the sink first fails,
// then is read and dropped; standard error goes to /dev/null. Waits for the child to end.
// The first failure in this order is returned:
//   start failure: "NAME not found on PATH" (a name without "/" that no PATH entry holds), or
//                  "cannot start PROGRAM: <system error text>";
//   abnormal end:  "exit status N", or "signal: <description>" (signalText in lower case,
//                  e.g. "signal: killed");
//   the feeder's error; the sink's error.
// With `giveUp`, its request kills (SIGKILL) the child's process group, the child and whatever it
// started, as killChildGroups() does; a run begun after the request kills its child at once. The
// run then reports the child's end as usual ("signal: killed").
Status run(const std::string& program, const std::vector<std::string>& args, const Feeder& feed,
           const Sink& sink, const Cancellation* giveUp = nullptr);

// Kills (SIGKILL) the process group of every child that a call of run() is waiting for: each
// child and whatever it started. Each run() then reports its child's end as usual ("signal:
// killed"). May be called from any thread, while run() runs on several.
void killChildGroups();

// Ignores SIGPIPE and SIGXFSZ for the whole process: a write to a closed pipe then fails with
// EPIPE, and a write past the file size limit with EFBIG, instead of ending the process.
void ignoreWriteSignals();

}  // namespace os
