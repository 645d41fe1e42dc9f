// The hand-over between the subscription's reader thread and the loop: room for one
// notification or error. The reader waits while the slot is full; closing wakes everyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "events/notification.h"
#include "result.h"

namespace events {

class NotificationQueue {
 public:
  using Item = Result<Notification>;

  // Waits for the slot to be free and fills it. Returns false when the queue is closed.
  bool push(Item item);

  // Waits for an item and takes it; nullopt once the queue is closed and empty.
  std::optional<Item> pop();

  // Waits until an item is there or the queue is closed (true), or until `deadline` (false).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  // Waits until an item is there or the queue is closed (true), or until `ready()` holds (false).
  // `ready` is asked with the queue's lock held; whoever makes it hold calls nudge() afterwards.
  bool waitForItemOr(const std::function<bool()>& ready);

  // Wakes a waitForItemOr() in progress to ask its `ready` again. Any thread may call it.
  void nudge();

  // No more items will come; a waiting pop() returns what is left, then nullopt.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Item> slot_;
  bool closed_ = false;
};

}  // namespace events
