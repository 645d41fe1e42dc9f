#include "events/jetstream/jetstream_source.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "events/jetstream/queued_notification.h"

namespace events {

namespace {

constexpr std::int64_t kFetchWaitMs = 1'000;  // how soon a stop is seen while nothing comes
constexpr std::chrono::seconds kPauseAfterOutage{1};
constexpr std::int64_t kNanosecondsPerMs = 1'000'000;
constexpr std::string_view kCreatedEvents = "s3:ObjectCreated:";

Status requireStream(const NatsConnection& connection) {
  const NatsOptions& options = connection.options();
  const std::string what = "asking for the stream " + quotedName(options.stream);
  OwnedStreamInfo info;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = connection.retried(
      what,
      [&](jsErrCode& asked) {
        return js_GetStreamInfo(filled(info), connection.jetStream(), options.stream.c_str(),
                                nullptr, &asked);
      },
      code);
  if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    return fail("LOCAL_NATS_STREAM: the stream " + quotedName(options.stream) +
                " does not exist on " + printableServers(options.servers));
  }
  if (status != NATS_OK) {
    return std::unexpected(connection.failure(what, status));
  }
  return ok();
}

// True when the server says that the stream or the consumer does not exist; false when it says
// they do, and when it cannot be asked.
bool consumerGone(const NatsConnection& connection) {
  const NatsOptions& options = connection.options();
  OwnedConsumerInfo info;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetConsumerInfo(filled(info), connection.jetStream(), options.stream.c_str(),
                         options.consumer.c_str(), nullptr, &code);
  return status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr || code == JSStreamNotFoundErr;
}

// Binds to the durable consumer, made when missing if `make` says so; its acknowledgement
// deadline, nullopt when it is missing and not made.
Result<std::optional<std::chrono::milliseconds>> bindConsumer(const NatsConnection& connection,
                                                              bool make) {
  const NatsOptions& options = connection.options();
  const std::string what = "the consumer " + quotedName(options.consumer) + " of the stream " +
                           quotedName(options.stream);
  OwnedConsumerInfo info;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = connection.retried(
      "asking for " + what,
      [&](jsErrCode& asked) {
        return js_GetConsumerInfo(filled(info), connection.jetStream(), options.stream.c_str(),
                                  options.consumer.c_str(), nullptr, &asked);
      },
      code);
  const bool missing = status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr;
  if (missing && !make) {
    return std::nullopt;
  }
  if (missing) {
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = options.consumer.c_str();
    config.Description = "sealrelay: the local store's new objects, one instance each";
    config.DeliverPolicy = js_DeliverAll;
    config.AckPolicy = js_AckExplicit;
    config.AckWait = std::chrono::nanoseconds(options.ackWait).count();
    // The source terminates a message itself after LOCAL_NATS_MAX_DELIVERIES, with a line that
    // names its object; the server's own bound would drop it without one.
    config.MaxDeliver = -1;
    config.FilterSubject = options.subject.c_str();
    // Another instance may make it at the same moment: the same settings then bind to it.
    status = connection.retried(
        "making " + what,
        [&](jsErrCode& asked) {
          return js_AddConsumer(filled(info), connection.jetStream(), options.stream.c_str(),
                                &config, nullptr, &asked);
        },
        code);
  }
  if (status != NATS_OK) {
    return std::unexpected(connection.failure("binding to " + what, status));
  }
  const jsConsumerConfig& config = *info->Config;
  const bool pull = config.DeliverSubject == nullptr || *config.DeliverSubject == '\0';
  const bool filtered = config.FilterSubject != nullptr && options.subject == config.FilterSubject;
  const bool usable = pull && filtered && config.AckPolicy == js_AckExplicit;
  const std::chrono::milliseconds deadline(config.AckWait / kNanosecondsPerMs);
  if (!usable) {
    return fail("LOCAL_NATS_CONSUMER: " + what +
                " is not a pull consumer with explicit acknowledgements on the subject " +
                quotedName(options.subject));
  }
  return deadline;
}

}  // namespace

// One fetched message: in hand from its fetch until it is settled or dropped.
class JetStreamSource::Message : public Settlement {
 public:
  Message(JetStreamSource& source, OwnedMessage message)
      : source_(source), message_(std::move(message)) {
    OwnedMetaData meta;
    if (natsMsg_GetMetaData(filled(meta), message_.get()) == NATS_OK) {
      deliveries_ = meta->NumDelivered;
      name_ = "message " + std::to_string(meta->Sequence.Stream) + " of the stream " +
              quotedName(source_.connection_.options().stream);
    }
    source_.enter(this);
  }

  // Unsettled, the message is handed back to come again at once, to any instance.
  ~Message() override {
    if (source_.leave(this)) {
      static_cast<void>(natsMsg_Nak(message_.get(), nullptr));  // else its deadline hands it back
    }
    hold_.reset();
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  std::string_view document() const {
    return {natsMsg_GetData(message_.get()),
            static_cast<std::size_t>(natsMsg_GetDataLength(message_.get()))};
  }
  void namesObject(const std::string& bucket, const std::string& key) {
    name_ = bucket + "/" + key;
  }
  // Under the hand's lock, since the keeper renews the hold of a message in hand.
  void hold(std::unique_ptr<ObjectHold> hold) {
    os::MutexLock lock(source_.mutex_);
    hold_ = std::move(hold);
  }

  // Called by the keeper while the message is in hand.
  void extend() {
    static_cast<void>(natsMsg_InProgress(message_.get(), nullptr));  // a lost one: the next comes
    if (hold_) {
      hold_->renew();
    }
  }

  void finished() override {
    if (source_.leave(this)) {
      // Confirmed, so that the hold goes only once the message cannot come again; one that is
      // not confirmed comes again and finds its object gone.
      static_cast<void>(natsMsg_AckSync(message_.get(), nullptr, nullptr));
      hold_.reset();
    }
  }

  // On the worker that handles the object, which alone settles it: the hold stays meanwhile.
  Status confirm() override { return hold_ ? hold_->confirm() : ok(); }

  void failed() override {
    if (!source_.leave(this)) {
      return;
    }
    const NatsOptions& options = source_.connection_.options();
    if (deliveries_ >= options.maxDeliveries) {
      static_cast<void>(natsMsg_Term(message_.get(), nullptr));
      source_.tell_("Gave up on " + name_ + " after " + std::to_string(deliveries_) +
                    " deliveries of its event: it stays local");
    } else {
      handBackNow();
    }
    hold_.reset();
  }

  // Hands the message back out of hand, to come again after the redelivery delay.
  void handBack() {
    if (source_.leave(this)) {
      handBackNow();
    }
    hold_.reset();
  }

  // Terminates the message out of hand: it will not come again.
  void refuse(const Error& why) override {
    if (source_.leave(this)) {
      static_cast<void>(natsMsg_Term(message_.get(), nullptr));
      source_.tell_("Dropped " + name_ + ", which cannot be read: " + why.message);
    }
  }

 private:
  void handBackNow() {
    const auto delay = std::chrono::milliseconds(source_.connection_.options().redeliveryDelay);
    static_cast<void>(natsMsg_NakWithDelay(message_.get(), delay.count(), nullptr));
  }

  JetStreamSource& source_;
  OwnedMessage message_;
  std::uint64_t deliveries_ = 1;
  std::string name_ = "a message";
  std::unique_ptr<ObjectHold> hold_;
};

Status checkJetStreamSource(const NatsConnection& connection) {
  if (Status stream = requireStream(connection); !stream) {
    return stream;
  }
  Result<std::optional<std::chrono::milliseconds>> consumer = bindConsumer(connection, false);
  if (!consumer) {
    return std::unexpected(consumer.error());
  }
  return ok();
}

Result<PreparedConsumer> prepareConsumer(const NatsConnection& connection) {
  Result<std::optional<std::chrono::milliseconds>> existing = bindConsumer(connection, false);
  if (!existing) {
    return std::unexpected(existing.error());
  }
  if (*existing) {
    return PreparedConsumer{false, **existing};
  }
  Result<std::optional<std::chrono::milliseconds>> made = bindConsumer(connection, true);
  if (!made) {
    return std::unexpected(made.error());
  }
  return PreparedConsumer{true, **made};
}

Result<std::unique_ptr<JetStreamSource>> JetStreamSource::start(const NatsConnection& connection,
                                                                unsigned inHand, LineTeller tell,
                                                                const HoldsMaker& makeHolds) {
  if (Status stream = requireStream(connection); !stream) {
    return std::unexpected(stream.error());
  }
  Result<std::optional<std::chrono::milliseconds>> deadline = bindConsumer(connection, true);
  if (!deadline) {
    return std::unexpected(deadline.error());
  }
  std::unique_ptr<ObjectHolds> holds;
  if (makeHolds) {
    Result<std::unique_ptr<ObjectHolds>> made = makeHolds(**deadline);
    if (!made) {
      return std::unexpected(made.error());
    }
    holds = std::move(*made);
  }
  const NatsOptions& options = connection.options();
  jsSubOptions binding;
  jsSubOptions_Init(&binding);
  binding.Stream = options.stream.c_str();
  binding.Consumer = options.consumer.c_str();
  OwnedSubscription subscription;
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string what = "subscribing to the consumer " + quotedName(options.consumer);
  if (natsStatus status = connection.retried(
          what,
          [&](jsErrCode& asked) {
            return js_PullSubscribe(filled(subscription), connection.jetStream(),
                                    options.subject.c_str(), options.consumer.c_str(), nullptr,
                                    &binding, &asked);
          },
          code);
      status != NATS_OK) {
    return std::unexpected(connection.failure(what, status));
  }
  std::unique_ptr<JetStreamSource> source(new JetStreamSource(
      connection, std::move(subscription), **deadline, inHand, std::move(tell), std::move(holds)));
  source->reader_ = std::thread([raw = source.get()] { raw->fetch(); });
  source->keeper_ = std::thread([raw = source.get()] { raw->keep(); });
  return source;
}

JetStreamSource::JetStreamSource(const NatsConnection& connection, OwnedSubscription subscription,
                                 std::chrono::milliseconds deadline, unsigned inHand,
                                 LineTeller tell, std::unique_ptr<ObjectHolds> holds)
    : connection_(connection),
      subscription_(std::move(subscription)),
      deadline_(deadline),
      inHandMost_(inHand),
      tell_(std::move(tell)),
      holds_(std::move(holds)) {}

JetStreamSource::~JetStreamSource() {
  stop();
  reader_.join();
  keeper_.join();
  while (queue_.pop()) {
  }
}

void JetStreamSource::stop() {
  stopping_.cancel();
  queue_.close();
  os::MutexLock lock(mutex_);
  changed_.notify_all();
}

std::optional<Result<Event>> JetStreamSource::next() {
  if (stopping_.cancelled()) {
    return std::nullopt;
  }
  return queue_.pop();
}

bool JetStreamSource::waitUntil(std::chrono::steady_clock::time_point deadline) {
  return stopping_.cancelled() || queue_.waitUntil(deadline);
}

bool JetStreamSource::waitForItemOr(const std::function<bool()>& ready) {
  return stopping_.cancelled() || queue_.waitForItemOr(ready);
}

void JetStreamSource::nudge() {
  queue_.nudge();
}

bool JetStreamSource::awaitListening() {
  return !stopping_.cancelled();
}

void JetStreamSource::enter(Message* message) {
  os::MutexLock lock(mutex_);
  inHand_.insert(message);
}

bool JetStreamSource::leave(Message* message) {
  bool wasInHand = false;
  {
    os::MutexLock lock(mutex_);
    wasInHand = inHand_.erase(message) == 1;
  }
  changed_.notify_all();
  return wasInHand;
}

void JetStreamSource::fetch() {
  while (!stopping_.cancelled()) {
    std::size_t room = 0;
    {
      os::MutexLock lock(mutex_);
      lock.wait(changed_, [&]() REQUIRES(mutex_) {
        return stopping_.cancelled() || inHand_.size() < inHandMost_;
      });
      room = inHandMost_ - inHand_.size();
    }
    if (stopping_.cancelled()) {
      break;
    }
    natsMsgList list{nullptr, 0};
    const OwnedMessageList fetched(&list);
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = natsSubscription_Fetch(&list, subscription_.get(),
                                                     static_cast<int>(room), kFetchWaitMs, &code);
    if (status == NATS_OK) {
      for (int k = 0; k < list.Count; ++k) {
        accept(OwnedMessage(std::exchange(list.Msgs[k], nullptr)));
      }
    } else if (status != NATS_TIMEOUT) {
      // A server going away or restarting fails fetches in many ways ("Server Shutdown", no
      // responders, a lost connection) until the client is connected again; only a consumer
      // that is gone for good ends the source.
      const Error failure = connection_.failure(
          "fetching from the consumer " + quotedName(connection_.options().consumer), status);
      stopping_.sleepFor(kPauseAfterOutage);
      if (!stopping_.cancelled() && consumerGone(connection_)) {
        queue_.push(std::unexpected(failure));
        break;
      }
    }
  }
  queue_.close();
}

void JetStreamSource::accept(OwnedMessage fetched) {
  auto message = std::make_shared<Message>(*this, std::move(fetched));
  Result<Notification> notification = decodeQueuedNotification(message->document());
  if (!notification) {
    message->refuse(notification.error());
    return;
  }
  // As the listen request asks for object-created events only, any other event the server
  // publishes to the subject (a removal) is passed over.
  if (notification->records.empty() ||
      !notification->records.front().eventName.starts_with(kCreatedEvents)) {
    message->finished();
    return;
  }
  const S3Entity& s3 = notification->records.front().s3;
  message->namesObject(s3.bucket.name, s3.object.key);
  if (holds_) {
    Result<std::unique_ptr<ObjectHold>> hold = holds_->take(s3.bucket.name, s3.object.key);
    if (!hold) {
      tell_(hold.error().message);
    }
    if (!hold || !*hold) {
      message->handBack();
      return;
    }
    message->hold(std::move(*hold));
  }
  // Refused once the queue is closed: the message, dropped, is handed back.
  static_cast<void>(queue_.push(Event{std::move(*notification), std::move(message)}));
}

void JetStreamSource::keep() {
  const auto period =
      std::max<std::chrono::milliseconds>(deadline_ / 3, std::chrono::milliseconds(100));
  while (stopping_.sleepFor(period)) {
    if (holds_) {
      holds_->review(deadline_);
    }
    os::MutexLock lock(mutex_);
    for (Message* message : inHand_) {
      message->extend();
    }
  }
}

}  // namespace events
