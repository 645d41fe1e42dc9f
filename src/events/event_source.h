// Where the loop takes its events from: the listen stream (Subscription) or a JetStream durable
// consumer (JetStreamSource). The loop and the sweep see only this interface; a source whose
// events must be settled hands a Settlement with each one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "events/notification.h"
#include "result/result.h"

namespace os {
class Cancellation;
}

namespace events {

// How the handling of one event ended, told to the source that delivered it. Thread-safe: the
// worker that handled the object calls it. One that is dropped unsettled (the event was not
// handled: a stop came first, or the service ends) gives its event back to be delivered again.
class Settlement {
 public:
  virtual ~Settlement() = default;

  // The object's handling has ended: moved, passed over as marked, or already gone.
  virtual void finished() = 0;

  // The object's move failed and it stays local: the event comes again later, or no more once it
  // has come as often as the source allows.
  virtual void failed() = 0;

  // The event can never be handled (it names no object a store can hold): it is dropped with a
  // line that names it and `why`, and comes no more.
  virtual void refuse(const Error& why) = 0;

  // Whether the handling may still finish, asked right before the object's upload is completed
  // and again before the local object is removed: an error says why not (the source no longer
  // holds the object for this instance alone, or cannot tell now), and the move stops there with
  // the object kept. Called by the worker that handles the object, before it settles.
  virtual Status confirm() = 0;
};

struct Event {
  Notification notification;
  std::shared_ptr<Settlement> settlement;  // none: nothing to settle (the listen stream)
  // Set on an item without records that tells that the source listens again after its stream
  // broke off with this error: objects written in between have no event.
  std::optional<Error> resumedAfter{};
};

// Threads: next(), waitUntil(), waitForItemOr() and awaitListening() belong to the loop's thread;
// stop() and nudge() may be called from any thread.
class EventSource {
 public:
  virtual ~EventSource() = default;

  // Ends the source from any thread: next() returns nullopt from now on, even when an event is
  // waiting, and the source gives up its network waits.
  virtual void stop() = 0;

  // The next event, or the error that ends the source; nullopt once it has ended.
  virtual std::optional<Result<Event>> next() = 0;

  // Waits until next() would return at once (true); false when `deadline` comes first. A
  // deadline that has passed asks without waiting.
  virtual bool waitUntil(std::chrono::steady_clock::time_point deadline) = 0;

  // Waits until next() would return at once (true), or until `ready()` holds (false). `ready` is
  // asked under the source's lock; whoever makes it hold calls nudge() afterwards.
  virtual bool waitForItemOr(const std::function<bool()>& ready) = 0;

  // Wakes a waitForItemOr() in progress to ask its `ready` again. Any thread may call it.
  virtual void nudge() = 0;

  // Cancelled once stop() was called: network waits that watch it end with the source.
  virtual const os::Cancellation& stopping() const = 0;

  // Waits until the source delivers every new object's event (true), or has failed or stopped
  // first (false; next() then tells why).
  virtual bool awaitListening() = 0;
};

}  // namespace events
