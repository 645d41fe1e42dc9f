// The JetStream event source: a durable pull consumer of the stream the local server's NATS
// target publishes its events to, shared by every instance bound to it, so that each event goes
// to one of them. Each message is settled once its object's handling has ended: acknowledged
// when it ended (moved, passed over, gone), handed back with a delay when the move failed, and
// terminated once it has come as often as allowed. While a message is in hand its deadline is
// extended, so that it is not delivered to another instance meanwhile.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "events/event_source.h"
#include "events/jetstream/nats_connection.h"
#include "events/jetstream/nats_handle.h"
#include "events/notification_queue.h"
#include "os/cancellation.h"
#include "os/mutex.h"

namespace events {

// Something held for one object while its message is in hand, such as a lease that keeps the
// other instances from its key. Ending it (the destructor) lets it go. Threads: renew() comes from
// the source's keeper, confirm() from the worker that handles the object, possibly at once.
class ObjectHold {
 public:
  virtual ~ObjectHold() = default;

  // Extends the hold; called with each extension of the message's deadline.
  virtual void renew() = 0;

  // Extends the hold now and says whether it still stands: an error when it was lost or cannot
  // be told.
  virtual Status confirm() = 0;
};

// The holds of the objects whose messages are in hand. Threads: take() comes from the reader,
// review() from the keeper.
class ObjectHolds {
 public:
  virtual ~ObjectHolds() = default;

  // Takes the hold of the object (bucket, key) before its message is handed out: the hold, or
  // nullptr while it cannot be had (another has it, or no holds are taken for now); an error
  // when it cannot be told. Either way without a hold, the message is handed back to come again
  // after the redelivery delay.
  virtual Result<std::unique_ptr<ObjectHold>> take(const std::string& bucket,
                                                   const std::string& key) = 0;

  // Looks again at what the holds rely on, with each round of extensions; `deadline` is the
  // consumer's acknowledgement deadline.
  virtual void review(std::chrono::milliseconds deadline) = 0;
};

// Makes the holds once the source has bound to its consumer, before anything is fetched, knowing
// the consumer's acknowledgement deadline; an error ends the start.
using HoldsMaker =
    std::function<Result<std::unique_ptr<ObjectHolds>>(std::chrono::milliseconds deadline)>;

// Hears the lines the source has to tell: a message terminated, a hold that could not be taken.
using LineTeller = std::function<void(const std::string& line)>;

// What JetStreamSource::start checks before it starts, without making anything: the stream
// exists, and the consumer, if it exists, is one the source can use.
Status checkJetStreamSource(const NatsConnection& connection);

// What prepareConsumer found.
struct PreparedConsumer {
  bool made = false;                   // true: it was missing and is made now
  std::chrono::milliseconds deadline;  // its acknowledgement deadline, as the server has it
};

// The durable consumer as JetStreamSource::start binds to it: made when missing, refused with the
// same error when it is not such a pull consumer; nothing is fetched from it.
Result<PreparedConsumer> prepareConsumer(const NatsConnection& connection);

// Threads: as EventSource says. A reader thread fetches the messages, and a keeper thread
// extends the deadlines of those in hand; settlements come from the workers.
class JetStreamSource : public EventSource {
 public:
  // Checks that the stream `connection.options().stream` exists ("LOCAL_NATS_STREAM: ..." names
  // it when it does not), binds to the durable consumer `consumer` of it or creates it when
  // missing (a pull consumer of every message of the stream on `subject`, acknowledged one by one,
  // with `ackWait` as deadline and no bound on deliveries: the source terminates a message
  // itself); a consumer that is not such a pull consumer on `subject` is refused. Then starts
  // fetching, with at most `inHand` messages fetched and not yet settled at any time (one per
  // object in flight). Each message's document is read with decodeQueuedNotification; one that
  // cannot be read is terminated and told to `tell`, and one of no object-created event (a
  // removal) is acknowledged and not handed out. With `makeHolds`, called once the consumer is
  // bound (so that a start that fails before leaves nothing of it made), the hold of each object
  // is taken before its event is handed out and kept until the message is settled; an event's
  // confirm() confirms its hold. The deadline of each message in hand is extended every third of
  // the consumer's deadline, and the holds are reviewed as often. Each request of the start is
  // tried again as the connection is (NatsConnection::retried).
  static Result<std::unique_ptr<JetStreamSource>> start(const NatsConnection& connection,
                                                        unsigned inHand, LineTeller tell,
                                                        const HoldsMaker& makeHolds = {});

  // Stops, waits for the threads and hands back every message fetched and not settled.
  ~JetStreamSource() override;
  JetStreamSource(const JetStreamSource&) = delete;
  JetStreamSource& operator=(const JetStreamSource&) = delete;

  void stop() override;
  std::optional<Result<Event>> next() override;
  bool waitUntil(std::chrono::steady_clock::time_point deadline) override;
  bool waitForItemOr(const std::function<bool()>& ready) override;
  void nudge() override;
  const os::Cancellation& stopping() const override { return stopping_; }
  // True from the start until a stop: the consumer keeps every event until it is settled.
  bool awaitListening() override;

  // The consumer's acknowledgement deadline, as the server has it (a consumer that existed keeps
  // the one it was made with).
  std::chrono::milliseconds deadline() const { return deadline_; }

 private:
  class Message;

  JetStreamSource(const NatsConnection& connection, OwnedSubscription subscription,
                  std::chrono::milliseconds deadline, unsigned inHand, LineTeller tell,
                  std::unique_ptr<ObjectHolds> holds);

  // The reader thread: fetches while there is room in hand, until a stop or a failure.
  void fetch();
  // Turns one fetched message into an event, or settles it at once.
  void accept(OwnedMessage message);
  // The keeper thread: reviews the holds and extends the deadline of every message in hand,
  // until a stop.
  void keep();
  // Counts the message in hand / out of hand; false when it was out already.
  void enter(Message* message);
  bool leave(Message* message);

  const NatsConnection& connection_;
  OwnedSubscription subscription_;
  const std::chrono::milliseconds deadline_;  // the consumer's acknowledgement deadline
  const unsigned inHandMost_;
  const LineTeller tell_;
  const std::unique_ptr<ObjectHolds> holds_;  // none: no holds are taken

  os::Cancellation stopping_;
  os::Mutex mutex_;
  std::condition_variable changed_;               // a message left the hand, or a stop
  std::set<Message*> inHand_ GUARDED_BY(mutex_);  // fetched and not settled
  // After the hand it counts in, so that the messages still in it can leave the hand when it
  // goes.
  SlotQueue<Result<Event>> queue_;
  std::thread reader_;
  std::thread keeper_;
};

}  // namespace events
