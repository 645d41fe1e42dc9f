// Per-key leases in a JetStream key-value bucket, so that one object key is in one instance's
// hands at a time across machines. A lease is an entry of the bucket: taken by creating it (which
// fails while another holds it), renewed and released only on the revision its holder wrote, and
// gone on its own once the bucket's expiry passes without a renewal, so that a crashed holder's
// keys come free.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/jetstream/nats_connection.h"
#include "events/jetstream/nats_handle.h"
#include "result/result.h"

namespace events {

// The entry name of the lease of (bucket, key): the hex SHA-256 of the bucket, a NUL byte and the
// key. An entry name allows only a few characters and an object key may hold any; the NUL, which
// no bucket name holds, keeps ("a/b", "c") and ("a", "b/c") apart.
std::string leaseEntryName(std::string_view bucket, std::string_view key);

class KeyLease;

// Whether the key-value bucket nats.options().leases exists; an error when it cannot be asked.
Result<bool> leaseBucketExists(const NatsConnection& nats);

// How long a request on the lease bucket waits for its answer: the source renews while it holds
// its own lock, and a take holds up the fetching.
inline constexpr std::chrono::milliseconds kLeaseRequestWait{2'000};

// The bucket of leases, bound to through a connection that outlives it. Safe to use from several
// threads at once, as the client's calls are. Each of its requests waits at most
// kLeaseRequestWait for the answer.
class LeaseBucket {
 public:
  // Binds to the key-value bucket nats.options().leases, or creates it when missing with entries
  // that expire `expiry` after their last write; an existing bucket is used with the expiry it
  // was made with, and one whose entries do not expire is refused. Each request is tried again
  // as the connection is (NatsConnection::retried). `holder` is written into each lease this
  // instance takes, for people to read.
  static Result<std::unique_ptr<LeaseBucket>> open(const NatsConnection& nats,
                                                   std::chrono::seconds expiry, std::string holder);

  // Whether a lease outlasts `deadline` (the consumer's acknowledgement deadline), so that a
  // message redelivered while its first holder is still at work finds the key held; the error
  // says by how much it does not. With the expiry the bucket had when last asked.
  Status outlasts(std::chrono::milliseconds deadline) const;

  // Asks for the bucket again, once: one that is gone is made again as open() would make it
  // (true); the expiry outlasts() uses is the one it has now. An error when it could not be asked
  // or made.
  Result<bool> makeAgainIfGone();

  // The bucket's name, nats.options().leases.
  const std::string& name() const;

  // How long an entry lives after its last write, as the bucket had it when last asked.
  std::chrono::seconds expiry() const { return std::chrono::seconds(expiry_.load()); }

  ~LeaseBucket() = default;
  LeaseBucket(const LeaseBucket&) = delete;
  LeaseBucket& operator=(const LeaseBucket&) = delete;

  // Takes the lease of (bucket, key): the lease, or nullopt while another holds it (or held it
  // a moment ago). An error when the bucket could not be asked. Each lease taken holds a value of
  // its own (the holder, and a count of the leases it took), by which it knows its entry again
  // after a write whose answer was lost.
  Result<std::optional<KeyLease>> take(std::string_view bucket, std::string_view key);

 private:
  friend class KeyLease;
  LeaseBucket(const NatsConnection& nats, OwnedJetStream context, OwnedKeyValue store,
              std::chrono::seconds made, std::chrono::seconds expiry, std::string holder);

  // Writes `value` to the entry `entry` (a delete marker when none) only if its last write is
  // `revision`. The new revision; nullopt when the entry is at another revision.
  Result<std::optional<std::uint64_t>> writeOnRevision(const std::string& entry,
                                                       std::uint64_t revision,
                                                       std::optional<std::string_view> value);

  // The revision of the entry when its last write put `value` there; nullopt when it holds
  // another value, a delete marker or nothing.
  Result<std::optional<std::uint64_t>> revisionHolding(const std::string& entry,
                                                       std::string_view value);

  const NatsConnection& nats_;
  const OwnedJetStream context_;  // the connection's, with the lease requests' wait
  const OwnedKeyValue store_;
  const std::chrono::seconds made_;                // the expiry of a bucket this instance makes
  std::atomic<std::chrono::seconds::rep> expiry_;  // seconds an entry lives after its last write
  std::string holder_;
  std::atomic<std::uint64_t> taken_ = 0;  // leases taken so far
};

// One lease held. Moving it hands it on; it is neither renewed nor released on its own.
class KeyLease {
 public:
  // Writes the lease again so that its expiry starts over. False when it was no longer held (it
  // expired, and another may hold it now): the lease is lost and stays so.
  Result<bool> renew();

  // Deletes the lease, on the revision last written: one that expired and was taken by another
  // meanwhile stays theirs. False when it was no longer held.
  Result<bool> release();

  // The entry's revision the last take or renewal wrote.
  std::uint64_t revision() const { return revision_; }

 private:
  friend class LeaseBucket;
  KeyLease(LeaseBucket& bucket, std::string entry, std::string value, std::uint64_t revision)
      : bucket_(&bucket), entry_(std::move(entry)), value_(std::move(value)), revision_(revision) {}

  // Writes the lease's value again (a delete marker when `remove`) on its revision; on another
  // revision that still holds the value, on that one.
  Result<bool> write(bool remove);

  LeaseBucket* bucket_;
  std::string entry_;
  std::string value_;
  std::uint64_t revision_;
};

}  // namespace events
