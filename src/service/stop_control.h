// What a stop signal does, by what the service is doing when it comes. During start-up nothing is
// in hand, so every network wait is given up at once. While listening, the subscription ends and
// the objects in hand finish. A second signal gives up on them: the caller aborts every upload in
// progress and ends the process through the fatal stop.
#pragma once

#include <functional>
#include <vector>

#include "os/cancellation.h"
#include "os/mutex.h"

namespace store {
class Client;
}  // namespace store

// Threads: the stop watcher calls stop() and giveUp(); the main thread calls listen(), leave()
// and signal(). Every member may be called while another runs on the other thread.
class StopControl {
 public:
  // `giveUpWaits` is cancelled when waits are to be given up: by a stop during start-up, and by
  // a second signal while objects are in hand.
  explicit StopControl(os::Cancellation& giveUpWaits);

  // A stop signal: remembers it; while listening, calls the `endListening` that listen() was
  // given, else (start-up) cancels `giveUpWaits`.
  void stop(int signal);

  // A second signal. The target clients whose uploads in progress are to be aborted before the
  // process ends, with `giveUpWaits` cancelled; none, and nothing cancelled, when there is nothing
  // to give up: during start-up (the first stop gave up its waits), or once the loop has ended
  // (the first stop ends the process soon).
  [[nodiscard]] std::vector<store::Client*> giveUp();

  // Listening begins: a stop now calls `endListening`, and a second signal gives up on the
  // uploads through `targets`. False when a stop came first: the caller ends without listening.
  [[nodiscard]] bool listen(std::function<void()> endListening,
                            std::vector<store::Client*> targets);

  // The loop has ended. False when a second signal is giving up on the objects in hand: the
  // watcher ends the process itself, so the caller must not.
  [[nodiscard]] bool leave();

  // The stop signal served, 0 for none.
  [[nodiscard]] int signal();

 private:
  os::Cancellation& giveUpWaits_;
  os::Mutex mutex_;
  int signal_ GUARDED_BY(mutex_) = 0;
  std::function<void()> endListening_ GUARDED_BY(mutex_);   // empty unless listening
  std::vector<store::Client*> targets_ GUARDED_BY(mutex_);  // empty until listening
  bool givingUp_ GUARDED_BY(mutex_) = false;                // a second signal gives up
  bool leaving_ GUARDED_BY(mutex_) = false;                 // the loop has ended
};
