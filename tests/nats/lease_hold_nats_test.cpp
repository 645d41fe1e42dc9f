// Key leases as the JetStream source's holds, against a real nats-server: an instance hands back
// the event of a key that another instance has in hand, for as long as that one holds it.
#include "events/jetstream/lease_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "events/jetstream/stream_publisher.h"
#include "nats_support.h"
#include "service/swept_event.h"

namespace events {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Instances with one message in hand each, a deadline of 1 s (so leases expire after 2 s unless
// renewed) and hand-backs that come again after 1 s.
class LeaseHolds : public testing::Test {
 protected:
  struct Instance {
    std::unique_ptr<NatsConnection> connection;
    std::unique_ptr<JetStreamSource> source;
  };

  static NatsOptions quick(NatsOptions options) {
    options.ackWait = seconds(1);
    options.redeliveryDelay = seconds(1);
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(publisher_);
    makeStream(*publisher_, options_);
  }

  // The event of a new version (`eTag`) of photos/KEY, published as the sweep publishes one.
  void publish(const std::string& eTag) {
    store::ObjectHead head;
    head.version.eTag = eTag;
    head.size = 1;
    Result<bool> stored = publishEvent(
        *publisher_,
        sweptEventRecord("photos", kKey, std::nullopt, head, std::chrono::system_clock::now()));
    ASSERT_TRUE(stored && *stored);
  }

  Instance instance(const std::string& name) {
    Instance made{connect(options_), nullptr};
    const LineTeller tell = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    auto source =
        JetStreamSource::start(*made.connection, 1, tell,
                               leaseHoldsIn(*made.connection, options_.ackWait * 2, name, tell));
    EXPECT_TRUE(source) << source.error().message;
    made.source = std::move(*source);
    return made;
  }

  // The next event that either instance hands out within a minute.
  static std::optional<Event> nextOfEither(Instance& one, Instance& other) {
    const auto end = steady_clock::now() + std::chrono::minutes(1);
    while (steady_clock::now() < end) {
      for (Instance* instance : {&one, &other}) {
        if (instance->source->waitUntil(steady_clock::now() + std::chrono::milliseconds(50))) {
          std::optional<Result<Event>> item = instance->source->next();
          if (item && *item) {
            return std::move(**item);
          }
        }
      }
    }
    ADD_FAILURE() << "no event came";
    return std::nullopt;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  static constexpr const char* kKey = "a b+c.txt";
  NatsOptions options_ = quick(testOptions());
  std::unique_ptr<NatsConnection> publisher_ = connect(options_);
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(LeaseHolds, TheOtherInstanceHandsTheKeyBackWhileItIsHeldAndTakesItOnceSettled) {
  Instance first = instance("first");
  Instance second = instance("second");
  publish("v1");
  std::optional<Event> held = nextOfEither(first, second);
  ASSERT_TRUE(held);
  publish("v2");
  // Three times the leases' expiry, renewed meanwhile with the message's deadline: the second
  // event comes again and again, and is handed back each time.
  for (Instance* instance : {&first, &second}) {
    EXPECT_FALSE(instance->source->waitUntil(steady_clock::now() + seconds(3)))
        << "the key went into a second instance's hands";
  }
  held->settlement->finished();

  std::optional<Event> next = nextOfEither(first, second);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->notification.records.at(0).s3.object.key, kKey);
  EXPECT_EQ(next->notification.records.at(0).s3.object.eTag, "v2");
  next->settlement->finished();
  EXPECT_EQ(lines(), std::vector<std::string>{}) << "no lease was lost or could not be asked";

  auto leases = LeaseBucket::open(*publisher_, options_.ackWait * 2, "check");
  ASSERT_TRUE(leases) << leases.error().message;
  auto free = (*leases)->take("photos", kKey);
  ASSERT_TRUE(free) << free.error().message;
  EXPECT_TRUE(*free) << "the lease was not released with the settlement";
}

}  // namespace
}  // namespace events
