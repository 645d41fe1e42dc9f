// The hand-over between an event source's reader thread and the loop: room for one item (a
// notification or event, or an error). The reader waits while the slot is full; closing wakes
// everyone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <utility>

#include "events/notification.h"
#include "os/mutex.h"
#include "result/result.h"

namespace events {

template <class Item>
class SlotQueue {
 public:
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
  os::Mutex mutex_;
  std::condition_variable changed_;
  std::optional<Item> slot_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

template <class Item>
bool SlotQueue<Item>::push(Item item) {
  os::MutexLock lock(mutex_);
  lock.wait(changed_, [&]() REQUIRES(mutex_) { return closed_ || !slot_; });
  if (closed_) {
    return false;
  }
  slot_ = std::move(item);
  changed_.notify_all();
  return true;
}

template <class Item>
std::optional<Item> SlotQueue<Item>::pop() {
  os::MutexLock lock(mutex_);
  lock.wait(changed_, [&]() REQUIRES(mutex_) { return closed_ || slot_.has_value(); });
  std::optional<Item> item = std::exchange(slot_, std::nullopt);
  changed_.notify_all();
  return item;
}

template <class Item>
bool SlotQueue<Item>::waitUntil(std::chrono::steady_clock::time_point deadline) {
  os::MutexLock lock(mutex_);
  return lock.waitUntil(changed_, deadline,
                        [&]() REQUIRES(mutex_) { return closed_ || slot_.has_value(); });
}

template <class Item>
bool SlotQueue<Item>::waitForItemOr(const std::function<bool()>& ready) {
  os::MutexLock lock(mutex_);
  lock.wait(changed_, [&]() REQUIRES(mutex_) { return closed_ || slot_.has_value() || ready(); });
  return closed_ || slot_.has_value();
}

template <class Item>
void SlotQueue<Item>::nudge() {
  // Taken so that the nudge cannot fall between a waiter's look at `ready` and its sleep.
  os::MutexLock lock(mutex_);
  changed_.notify_all();
}

template <class Item>
void SlotQueue<Item>::close() {
  os::MutexLock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace events
