// The subscription to a MinIO server's object-created events of all buckets (its
// listen-for-notifications extension of S3), the default event source. A reader thread of its
// own sends the request, splits the streamed body into lines, decodes each into a notification
// and hands it over through a one-slot queue; it renews the request whenever a stream ends,
// cleanly or cut off after it was listening (then, once it listens again, an item with
// Event::resumedAfter says so). Its events have nothing to settle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "events/event_source.h"
#include "events/notification.h"
#include "result/result.h"

namespace os {
class Cancellation;
}
namespace store {
class Client;
}

namespace events {

// Threads: start(), next(), waitUntil(), waitForItemOr() and awaitListening() belong to the
// loop's thread, stop() and nudge() may be called from any thread, and the reader thread runs the
// requests (subscription.cpp says what the two share).
class Subscription : public EventSource {
 public:
  // Starts listening on `client` and returns at once. For an Amazon S3 or Google Cloud Storage
  // endpoint the only item is the refusal error, and the queue is closed.
  static std::unique_ptr<Subscription> start(store::Client& client);

  // Stops the reader and waits for it; a network wait in progress is cancelled, so this returns
  // within about a second.
  ~Subscription() override;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Ends the subscription from any thread: next() returns nullopt from now on, even when a
  // notification is waiting, and the reader gives up its network wait.
  void stop() override;

  // The next notification, or the error that the reader met; nullopt once the subscription has
  // ended (after a failed request, which is delivered first as an error). A request whose
  // attempts all failed (store::kMaxAttempts) ends it, also when it renews a stream that broke
  // off; an answer other than 200, a bad line or an overlong one is delivered as an error.
  std::optional<Result<Event>> next() override;

  // Waits until next() would return at once: a notification or error is waiting, or the
  // subscription has ended (true); false when `deadline` comes first. A deadline that has passed
  // asks without waiting.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) override;

  // Waits until next() would return at once (true), or until `ready()` holds (false): the loop's
  // wait for the next notification or a piece of work of its own done on another thread. `ready`
  // is asked under the queue's lock; whoever makes it hold calls nudge() afterwards.
  bool waitForItemOr(const std::function<bool()>& ready) override;

  // Wakes a waitForItemOr() in progress to ask its `ready` again. Any thread may call it.
  void nudge() override;

  // Cancelled once stop() was called: network waits that watch it end with the subscription.
  const os::Cancellation& stopping() const override;

  // Waits until the first request has been answered. True when it was answered with status 200
  // (the server now reports every new object); false when it failed, was refused or the
  // subscription stopped first (next() then tells why).
  bool awaitListening() override;

 private:
  class Reader;  // the reader thread and the state it shares with the loop's thread

  explicit Subscription(store::Client& client);

  std::unique_ptr<Reader> reader_;
};

}  // namespace events
