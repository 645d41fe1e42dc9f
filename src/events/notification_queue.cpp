/*
 * Passes items from one thread to another through a single slot guarded by one mutex. Pushers and
 * poppers sleep on the same condition variable, so each change uses notify_all: notify_one could
 * wake a waiter whose condition still fails.
 */
#include "events/notification_queue.h"

#include <utility>

namespace events {

bool NotificationQueue::push(Item item) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !slot_; });
  // Tested before the slot is filled: a push() that was waiting on a full slot when close() came
  // drops its item and returns false.
  if (closed_) {
    return false;
  }
  slot_ = std::move(item);
  changed_.notify_all();
  return true;
}

std::optional<NotificationQueue::Item> NotificationQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || slot_; });
  std::optional<Item> item = std::exchange(slot_, std::nullopt);
  changed_.notify_all();
  return item;
}

bool NotificationQueue::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return closed_ || slot_.has_value(); });
}

bool NotificationQueue::waitForItemOr(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || slot_.has_value() || ready(); });
  return closed_ || slot_.has_value();
}

void NotificationQueue::nudge() {
  // Taken so that the nudge cannot fall between a waiter's look at `ready` and its sleep.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void NotificationQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace events
