// Key leases against a real JetStream key-value bucket: two instances, each with a connection
// of its own, contend for one key.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "events/jetstream/key_lease.h"
#include "nats_support.h"

namespace events {
namespace {

using std::chrono::seconds;

// Two instances, each with a connection of its own, sharing one lease bucket whose entries
// expire `expiry` after their last write; the acknowledgement deadline is 1 s.
class KeyLeases : public testing::Test {
 protected:
  KeyLeases() : options_(withDeadline(testOptions())) {}

  static NatsOptions withDeadline(NatsOptions options) {
    options.ackWait = seconds(1);
    return options;
  }

  void open(seconds expiry) {
    first_ = openAs(*first_peer_, "first", expiry);
    second_ = openAs(*second_peer_, "second", expiry);
  }

  static std::unique_ptr<LeaseBucket> openAs(const NatsConnection& peer, const std::string& holder,
                                             seconds expiry) {
    auto bucket = LeaseBucket::open(peer, expiry, holder);
    EXPECT_TRUE(bucket) << bucket.error().message;
    return bucket ? std::move(*bucket) : nullptr;
  }

  static std::optional<KeyLease> take(LeaseBucket& bucket, const char* key = "photos/a b.jpg") {
    auto taken = bucket.take("photos", key);
    EXPECT_TRUE(taken) << taken.error().message;
    return taken ? std::move(*taken) : std::nullopt;
  }

  // What a renewal or release told; a test failure (and false) when it failed.
  static bool told(const Result<bool>& outcome) {
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome && *outcome;
  }

  // Takes the key for `bucket` as soon as it comes free (after the other's lease expired).
  static std::optional<KeyLease> takeOnceFree(LeaseBucket& bucket) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (std::optional<KeyLease> lease = take(bucket)) {
        return lease;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }

  NatsOptions options_;
  std::unique_ptr<NatsConnection> first_peer_ = connect(options_);
  std::unique_ptr<NatsConnection> second_peer_ = connect(options_);
  std::unique_ptr<LeaseBucket> first_;
  std::unique_ptr<LeaseBucket> second_;
};

TEST_F(KeyLeases, OneOfTwoTakersWinsAndItsReleaseLetsTheOtherTake) {
  open(seconds(60));
  ASSERT_TRUE(first_ && second_);
  std::optional<KeyLease> won = take(*first_);
  ASSERT_TRUE(won);
  EXPECT_FALSE(take(*second_));
  EXPECT_FALSE(take(*first_)) << "a lease is not taken twice by its own holder either";
  EXPECT_TRUE(take(*second_, "photos/other.jpg")) << "another key of the bucket is free";

  EXPECT_TRUE(told(won->release()));
  std::optional<KeyLease> next = take(*second_);
  ASSERT_TRUE(next);
  EXPECT_FALSE(take(*first_));
  EXPECT_TRUE(told(next->release()));
  EXPECT_TRUE(take(*first_)) << "a key released twice over is taken again";
}

TEST_F(KeyLeases, AnExpiredLeaseIsTakenByTheOtherAndItsOldHolderNeitherFreesNorRenewsIt) {
  open(seconds(2));
  ASSERT_TRUE(first_ && second_);
  std::optional<KeyLease> old = take(*first_);
  ASSERT_TRUE(old);
  std::optional<KeyLease> taken = takeOnceFree(*second_);
  ASSERT_TRUE(taken) << "the lease never expired";

  EXPECT_FALSE(told(old->release()));
  EXPECT_FALSE(told(old->renew()));
  EXPECT_FALSE(take(*first_)) << "the old holder's release freed the new holder's lease";

  EXPECT_TRUE(told(taken->renew()));
}

TEST_F(KeyLeases, RenewalKeepsALeasePastItsExpiry) {
  // Renewed every half second for longer than the expiry; the expiry leaves seconds to spare
  // for one round of renewal and take on a loaded machine, which a shorter one did not.
  open(seconds(6));
  ASSERT_TRUE(first_ && second_);
  std::optional<KeyLease> held = take(*first_);
  ASSERT_TRUE(held);
  const std::uint64_t firstRevision = held->revision();
  for (int renewal = 0; renewal < 14; ++renewal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(told(held->renew())) << "lost at renewal " << renewal;
    ASSERT_FALSE(take(*second_));
  }
  EXPECT_GT(held->revision(), firstRevision);
  EXPECT_TRUE(told(held->release()));
  EXPECT_TRUE(take(*second_));
}

TEST_F(KeyLeases, AWriteOfItsOwnWhoseAnswerWasLostIsKnownByTheLeasesValue) {
  open(seconds(60));
  ASSERT_TRUE(first_ && second_);
  std::optional<KeyLease> held = take(*first_);
  ASSERT_TRUE(held);
  kvStore* store = nullptr;
  ASSERT_EQ(js_KeyValue(&store, first_peer_->jetStream(), options_.leases.c_str()), NATS_OK);
  const std::string entry = leaseEntryName("photos", "photos/a b.jpg");
  kvEntry* found = nullptr;
  ASSERT_EQ(kvStore_Get(&found, store, entry.c_str()), NATS_OK);
  const std::string value = kvEntry_ValueString(found);
  kvEntry_Destroy(found);
  EXPECT_EQ(value, "first, lease 1");

  // The same value written again, as a renewal whose answer never came back would have.
  std::uint64_t rewritten = 0;
  ASSERT_EQ(kvStore_PutString(&rewritten, store, entry.c_str(), value.c_str()), NATS_OK);
  EXPECT_TRUE(told(held->renew()));
  EXPECT_GT(held->revision(), rewritten);

  // Another value is another holder's lease.
  ASSERT_EQ(kvStore_PutString(nullptr, store, entry.c_str(), "second, lease 7"), NATS_OK);
  kvStore_Destroy(store);
  EXPECT_FALSE(told(held->renew()));
  EXPECT_FALSE(told(held->release()));
  EXPECT_FALSE(take(*second_)) << "the other holder's lease was freed";
}

TEST_F(KeyLeases, ABucketWhoseEntriesDoNotExpireIsRefusedAndOneThatExpiresIsUsedAsItIs) {
  struct Case {
    std::int64_t ttlSeconds;
    const char* says;  // what open() says, or outlasts(2 s) when open() took it
  } const cases[] = {
      {0,
       "the lease bucket LEASES keeps its entries for ever, so a crashed instance's keys would "
       "never come free"},
      {2,
       "the lease bucket LEASES keeps its entries for 2 s, not beyond the consumer's "
       "acknowledgement deadline (2 s)"},
      {3, ""},
  };
  for (const Case& c : cases) {
    NatsOptions options = options_;
    options.leases = uniqueName("leases");
    const std::unique_ptr<NatsConnection> peer = connect(options);
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = options.leases.c_str();
    config.TTL = c.ttlSeconds * 1'000'000'000;
    kvStore* made = nullptr;
    ASSERT_EQ(js_CreateKeyValue(&made, peer->jetStream(), &config), NATS_OK);
    kvStore_Destroy(made);
    std::string says(c.says);
    if (const std::size_t at = says.find("LEASES"); at != std::string::npos) {
      says.replace(at, 6, options.leases);
    }
    auto bucket = LeaseBucket::open(*peer, seconds(60), "first");
    const Status outlasts = bucket ? (*bucket)->outlasts(std::chrono::milliseconds(2000))
                                   : Status(std::unexpected(bucket.error()));
    EXPECT_EQ(outlasts ? "" : outlasts.error().message, says) << c.ttlSeconds;
  }
}

TEST_F(KeyLeases, AnExistingBucketIsBoundToWhateverExpiryItWasMadeWith) {
  open(seconds(60));
  ASSERT_TRUE(first_);
  std::unique_ptr<LeaseBucket> again = openAs(*second_peer_, "second", seconds(30));
  ASSERT_TRUE(again);
  std::optional<KeyLease> held = take(*first_);
  ASSERT_TRUE(held);
  EXPECT_FALSE(take(*again));
}

}  // namespace
}  // namespace events
