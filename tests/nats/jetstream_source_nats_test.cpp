// The JetStream event source against a real nats-server: what is acknowledged, handed back,
// terminated and kept in hand.
#include "events/jetstream/jetstream_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nats_support.h"

namespace events {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// The lines a source told.
class Lines {
 public:
  // The function returned keeps a pointer to this object, so the Lines must outlive each source it
  // is given to. As a fixture member it does: the tests hold their sources as locals.
  LineTeller teller() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> taken() {
    // The copy is made under the lock, so a test can compare it while a source may still be
    // telling lines.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A document as the local server's NATS target publishes it for an object of bucket "photos".
std::string document(const std::string& escapedKey,
                     const std::string& eventName = "s3:ObjectCreated:Put") {
  // The key goes in twice just as given, with neither query nor JSON escaping, so callers pass it
  // already escaped. "a+b" gives the Key "photos/a+b" and the record's key "a+b".
  return R"({"EventName":")" + eventName + R"(","Key":"photos/)" + escapedKey +
         R"(","Records":[{"eventName":")" + eventName +
         R"(","s3":{"bucket":{"name":"photos"},"object":{"key":")" + escapedKey +
         R"(","size":5}}}]})";
}

// A stream of its own on the test server, its options and a connection as an instance has.
class JetStreamSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Defaults for the tests; one that needs other values changes options_ before it opens the
    // connections that are to use them.
    options_ = testOptions();
    options_.ackWait = seconds(30);
    options_.redeliveryDelay = seconds(1);
  }

  // Makes the stream and connects; the first connection also publishes.
  NatsConnection& connection() {
    // Made on first use, so that a test can set its options first, or never call this and have no
    // stream at all. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    if (!publisher_) {
      publisher_ = connect(options_);
      jsStreamConfig config;
      jsStreamConfig_Init(&config);
      config.Name = options_.stream.c_str();
      const char* subjects[] = {options_.subject.c_str()};
      config.Subjects = subjects;
      config.SubjectsLen = 1;
      jsStreamInfo* info = nullptr;
      EXPECT_EQ(js_AddStream(&info, publisher_->jetStream(), &config, nullptr, nullptr), NATS_OK);
      jsStreamInfo_Destroy(info);
    }
    return *publisher_;
  }

  void publish(const std::string& data) {
    jsPubAck* ack = nullptr;
    // js_Publish returns once the server has answered that the message is stored, so messages
    // enter the stream in the order of the calls.
    EXPECT_EQ(js_Publish(&ack, connection().jetStream(), options_.subject.c_str(), data.data(),
                         static_cast<int>(data.size()), nullptr, nullptr),
              NATS_OK);
    jsPubAck_Destroy(ack);
  }

  // Another instance: a connection of its own and a source on it.
  std::unique_ptr<JetStreamSource> instance(unsigned inHand = 1) {
    // Called for its effect: the stream has to exist before a source starts, since start() refuses
    // a missing one.
    connection();
    // The fixture keeps the connection, so it outlives the source handed to the test, and counts()
    // can still flush it after that source is gone.
    instances_.push_back(connect(options_));
    Result<std::unique_ptr<JetStreamSource>> source =
        JetStreamSource::start(*instances_.back(), inHand, lines_.teller());
    EXPECT_TRUE(source) << source.error().message;
    return source ? std::move(*source) : nullptr;
  }

  // The next event, waited for up to a minute; a test failure when none comes.
  static std::optional<Event> nextEvent(JetStreamSource& source) {
    // A failure here is recorded without ending the test, so callers must check the result before
    // they use the event.
    if (!source.waitUntil(steady_clock::now() + std::chrono::minutes(1))) {
      ADD_FAILURE() << "no event came";
      return std::nullopt;
    }
    std::optional<Result<Event>> item = source.next();
    // Two ways to have no event: an empty item means that the source ended, an item without a
    // value carries an error.
    if (!item || !*item) {
      ADD_FAILURE() << (item ? item->error().message : "the source ended");
      return std::nullopt;
    }
    return std::move(**item);
  }

  static std::string keyOf(const Event& event) {
    // at() throws on a notification without records, where an index would read past the end.
    return event.notification.records.at(0).s3.object.key;
  }

  // The consumer's counts as the server has them once it has taken what each instance sent.
  struct Counts {
    std::int64_t ackPending = 0;
    std::int64_t redelivered = 0;
    std::uint64_t pending = 0;
  };
  Counts counts() {
    // Acknowledgements travel on the instances' connections, the question below on the
    // publisher's. The round trip of a flush makes sure that the server has read the former first;
    // without it a settled event could still be counted as pending.
    for (const std::unique_ptr<NatsConnection>& instance : instances_) {
      EXPECT_EQ(natsConnection_FlushTimeout(instance->connection(), 10'000), NATS_OK);
    }
    jsConsumerInfo* info = nullptr;
    EXPECT_EQ(js_GetConsumerInfo(&info, connection().jetStream(), options_.stream.c_str(),
                                 options_.consumer.c_str(), nullptr, nullptr),
              NATS_OK);
    Counts counts;
    // Without an answer the counts stay 0, which a test may well expect; the check above has then
    // already recorded the failure.
    if (info != nullptr) {
      counts = {info->NumAckPending, info->NumRedelivered, info->NumPending};
    }
    jsConsumerInfo_Destroy(info);
    return counts;
  }

  // Members are destroyed in reverse order, so the connections go before the lines and options
  // declared ahead of them.
  NatsOptions options_;
  Lines lines_;
  std::unique_ptr<NatsConnection> publisher_;
  std::vector<std::unique_ptr<NatsConnection>> instances_;
};

TEST_F(JetStreamSourceTest, AStreamThatDoesNotExistIsRefusedByName) {
  // Connects directly, because instance() and connection() would make the stream.
  std::unique_ptr<NatsConnection> connection = connect(options_);
  ASSERT_TRUE(connection);
  Result<std::unique_ptr<JetStreamSource>> source =
      JetStreamSource::start(*connection, 1, lines_.teller());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "LOCAL_NATS_STREAM: the stream \"" + options_.stream +
                                        "\" does not exist on " +
                                        printableServers(options_.servers));
}

TEST_F(JetStreamSourceTest, AConsumerOfOtherSettingsIsRefusedAndAMissingOneIsMade) {
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Durable = options_.consumer.c_str();
  config.AckPolicy = js_AckExplicit;
  config.FilterSubject = options_.subject.c_str();
  const std::string pushedTo = uniqueName("pushed");
  // Everything else matches what a source asks for, so this one setting is the reason for the
  // refusal.
  config.DeliverSubject = pushedTo.c_str();  // a push consumer
  jsConsumerInfo* info = nullptr;
  ASSERT_EQ(js_AddConsumer(&info, connection().jetStream(), options_.stream.c_str(), &config,
                           nullptr, nullptr),
            NATS_OK);
  jsConsumerInfo_Destroy(info);
  Result<std::unique_ptr<JetStreamSource>> refused =
      JetStreamSource::start(connection(), 1, lines_.teller());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "LOCAL_NATS_CONSUMER: the consumer \"" + options_.consumer + "\" of the stream \"" +
                options_.stream +
                "\" is not a pull consumer with explicit acknowledgements on the subject \"" +
                options_.subject + "\"");
  // The check alone, without starting a source, refuses the same consumer.
  EXPECT_FALSE(checkJetStreamSource(connection()));

  options_.consumer = uniqueName("made");
  EXPECT_TRUE(checkJetStreamSource(*connect(options_)));  // missing is no failure, nothing made
  // The source is destroyed at the end of this statement, but its durable consumer stays on the
  // server and can be examined below.
  ASSERT_TRUE(instance());
  jsConsumerInfo* made = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&made, connection().jetStream(), options_.stream.c_str(),
                               options_.consumer.c_str(), nullptr, nullptr),
            NATS_OK);
  EXPECT_EQ(made->Config->AckPolicy, js_AckExplicit);
  // The server states the wait in nanoseconds: 30 s is 30,000,000,000.
  EXPECT_EQ(made->Config->AckWait, std::chrono::nanoseconds(options_.ackWait).count());
  // -1 sets no limit on the server, so it never stops delivering by itself; giving up is left to
  // the source, which also tells a line about it.
  EXPECT_EQ(made->Config->MaxDeliver, -1);
  EXPECT_EQ(std::string(made->Config->FilterSubject), options_.subject);
  jsConsumerInfo_Destroy(made);
}

TEST_F(JetStreamSourceTest, AFinishedEventIsAcknowledgedWithItsKeyUnescaped) {
  // Covers each kind of escape: %C3%A9 is one two-byte character, "+" a blank, and %2B, %25 and
  // %2F a literal plus, percent sign and slash.
  publish(document("caf%C3%A9+menu%2B%25%2Fa"));
  std::unique_ptr<JetStreamSource> source = instance();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->awaitListening());
  std::optional<Event> event = nextEvent(*source);
  ASSERT_TRUE(event && event->settlement);
  EXPECT_EQ(keyOf(*event), "caf\xc3\xa9 menu+%/a");
  // Delivered but not settled, the event counts as pending until finished() is called.
  EXPECT_EQ(counts().ackPending, 1);
  event->settlement->finished();
  const Counts after = counts();
  EXPECT_EQ(after.ackPending, 0);
  EXPECT_EQ(after.pending, 0U);
  EXPECT_EQ(after.redelivered, 0);
  EXPECT_TRUE(lines_.taken().empty());
}

TEST_F(JetStreamSourceTest, AFailedMoveComesAgainUntilTheBoundThenIsTerminatedWithALine) {
  options_.maxDeliveries = 3;
  publish(document("a+b"));
  std::unique_ptr<JetStreamSource> first = instance();
  std::unique_ptr<JetStreamSource> second = instance();
  ASSERT_TRUE(first && second);
  // Five seconds outlast the redelivery delay of one second, so when nothing has reached the first
  // instance by then, the event is expected at the second. The deliveries are counted across both.
  for (int delivery = 1; delivery <= 3; ++delivery) {
    // Handed back, the event may come to either instance.
    JetStreamSource& either = first->waitUntil(steady_clock::now() + seconds(5)) ? *first : *second;
    std::optional<Event> event = nextEvent(either);
    ASSERT_TRUE(event);
    EXPECT_EQ(keyOf(*event), "a b");
    event->settlement->failed();
  }
  // Only the third failure tells a line; the two before it hand the event back silently. The key
  // appears unescaped.
  EXPECT_EQ(lines_.taken(), std::vector<std::string>{
                                "Gave up on photos/a b after 3 deliveries of its event: it stays "
                                "local"});
  const Counts after = counts();
  EXPECT_EQ(after.ackPending, 0);
  EXPECT_EQ(after.redelivered, 0);
}

TEST_F(JetStreamSourceTest, AnEventInHandIsNotDeliveredElsewhereBeyondItsDeadline) {
  // Set before the first instance, whose start makes the consumer with this wait.
  options_.ackWait = seconds(1);
  publish(document("large"));
  std::unique_ptr<JetStreamSource> holder = instance();
  ASSERT_TRUE(holder);
  std::optional<Event> event = nextEvent(*holder);
  ASSERT_TRUE(event);
  std::unique_ptr<JetStreamSource> other = instance();
  ASSERT_TRUE(other);
  // Several deadlines pass while the object is in hand.
  EXPECT_FALSE(other->waitUntil(steady_clock::now() + seconds(4)));
  // The event was held for at least four seconds against a wait of one, so a redelivered count of
  // 0 shows that its deadline kept being extended.
  event->settlement->finished();
  EXPECT_EQ(counts().redelivered, 0);
  EXPECT_EQ(counts().ackPending, 0);
}

TEST_F(JetStreamSourceTest, AnEventDroppedUnsettledComesAgainToAnotherInstance) {
  publish(document("kept"));
  std::unique_ptr<JetStreamSource> stopping = instance();
  ASSERT_TRUE(stopping);
  std::optional<Event> event = nextEvent(*stopping);
  ASSERT_TRUE(event);
  stopping->stop();
  // Released before its source is destroyed, and with neither finished() nor failed() called.
  event.reset();  // a stop came before the object was handed to a transfer
  stopping.reset();
  std::unique_ptr<JetStreamSource> other = instance();
  ASSERT_TRUE(other);
  // nextEvent waits up to a minute, longer than the acknowledgement wait of 30 s, so the event is
  // seen whether it is handed back at once or only when its deadline passes.
  std::optional<Event> again = nextEvent(*other);
  ASSERT_TRUE(again);
  EXPECT_EQ(keyOf(*again), "kept");
  again->settlement->finished();
}

TEST_F(JetStreamSourceTest, AMessageThatCannotBeReadIsTerminatedWithALineAndARemovalPassedOver) {
  publish("not a document");
  // A "%" without two hex digits after it: the document itself can be read, but its key cannot be
  // unescaped.
  publish(document("50%"));
  publish(document("gone", "s3:ObjectRemoved:Delete"));  // passed over without a line
  publish(document("next"));
  std::unique_ptr<JetStreamSource> source = instance();
  ASSERT_TRUE(source);
  std::optional<Event> event = nextEvent(*source);
  ASSERT_TRUE(event);
  EXPECT_EQ(keyOf(*event), "next");
  event->settlement->finished();
  const std::vector<std::string> lines = lines_.taken();
  ASSERT_EQ(lines.size(), 2U);
  const std::string stream = "\"" + options_.stream + "\"";
  // Only the start is compared, as the rest is the reason the decoder gives. The numbers in both
  // lines are positions in the stream, which start at 1 in the order published.
  EXPECT_TRUE(lines[0].starts_with("Dropped message 1 of the stream " + stream +
                                   ", which cannot be read: "))
      << lines[0];
  EXPECT_EQ(lines[1], "Dropped message 2 of the stream " + stream +
                          ", which cannot be read: the object key \"50%\" is not query-escaped "
                          "UTF-8");
  // Includes the removal: it too was settled, though no line tells of it.
  EXPECT_EQ(counts().ackPending, 0);
}

TEST_F(JetStreamSourceTest, AtMostTheGivenNumberOfEventsAreInHand) {
  for (const char* key : {"one", "two", "three"}) {
    publish(document(key));
  }
  std::unique_ptr<JetStreamSource> source = instance(2);
  ASSERT_TRUE(source);
  std::optional<Event> first = nextEvent(*source);
  std::optional<Event> second = nextEvent(*source);
  ASSERT_TRUE(first && second);
  // The third event is in the stream, but with two in hand the source must not offer it.
  EXPECT_FALSE(source->waitUntil(steady_clock::now() + seconds(3)));
  // The limit holds on the server's side as well: a third event fetched ahead would make this 3.
  EXPECT_EQ(counts().ackPending, 2);
  // Settling one event makes room for the next, while the second is still in hand.
  first->settlement->finished();
  std::optional<Event> third = nextEvent(*source);
  ASSERT_TRUE(third);
  EXPECT_EQ(keyOf(*third), "three");
  second->settlement->finished();
  third->settlement->finished();
  EXPECT_EQ(counts().ackPending, 0);
}

}  // namespace
}  // namespace events
