#include "events/jetstream/key_lease.h"

#include "events/jetstream/nats_handle.h"

#include <algorithm>
#include <utility>

#include "store/signer.h"

namespace events {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// How long a renewal or release waits for its answer: the source renews while it holds its own
// lock, and one that fails is tried again with the next extension, long before the lease expires.
constexpr std::int64_t kLeaseWriteWaitMs = 2'000;

// Where JetStream keeps the entries of the key-value bucket NAME: subject "$KV.NAME.ENTRY" of the
// stream "KV_NAME". The client offers no write conditional on a revision besides its update, and
// no delete conditional on one at all, so both are published on the entry's subject as the
// bucket's own writes are, with the revision as the expected last sequence of that subject.
std::string entrySubject(const std::string& bucket, const std::string& entry) {
  return "$KV." + bucket + "." + entry;
}

// How long the entries of `store` live after their last write; zero when they do not expire.
Result<std::chrono::seconds> entryExpiry(const NatsConnection& nats, kvStore* store) {
  kvStatus* status = nullptr;
  if (natsStatus asked = kvStore_Status(&status, store); asked != NATS_OK) {
    return std::unexpected(nats.failure("the lease bucket's settings", asked));
  }
  const std::int64_t ttl = kvStatus_TTL(status);
  kvStatus_Destroy(status);
  return std::chrono::seconds(ttl / kNanosecondsPerSecond);
}

// Binds to the lease bucket, or creates it when missing.
Result<kvStore*> bindOrCreate(const NatsConnection& nats, std::chrono::seconds expiry) {
  const std::string& name = nats.options().leases;
  kvStore* store = nullptr;
  natsStatus bound = js_KeyValue(&store, nats.jetStream(), name.c_str());
  if (bound == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = name.c_str();
    config.Description = "sealrelay: the object keys in an instance's hands";
    config.History = 1;
    config.TTL = expiry.count() * kNanosecondsPerSecond;
    // Another instance may create it at the same moment: the same settings bind to it then.
    bound = js_CreateKeyValue(&store, nats.jetStream(), &config);
  }
  if (bound != NATS_OK) {
    return std::unexpected(nats.failure("the lease bucket " + name, bound));
  }
  return store;
}

}  // namespace

std::string leaseEntryName(std::string_view bucket, std::string_view key) {
  std::string named(bucket);
  named += '\0';
  named += key;
  return store::sha256Hex(named);
}

Result<bool> leaseBucketExists(const NatsConnection& nats) {
  const std::string& name = nats.options().leases;
  kvStore* raw = nullptr;
  const natsStatus bound = js_KeyValue(&raw, nats.jetStream(), name.c_str());
  const NatsHandle<kvStore, kvStore_Destroy> store(raw);
  if (bound == NATS_NOT_FOUND) {
    return false;
  }
  if (bound != NATS_OK) {
    return std::unexpected(nats.failure("the lease bucket " + name, bound));
  }
  return true;
}

Result<std::unique_ptr<LeaseBucket>> LeaseBucket::open(const NatsConnection& nats,
                                                       std::chrono::seconds expiry,
                                                       std::string holder) {
  Result<kvStore*> store = bindOrCreate(nats, expiry);
  if (!store) {
    return std::unexpected(store.error());
  }
  Result<std::chrono::seconds> kept = entryExpiry(nats, *store);
  if (!kept) {
    kvStore_Destroy(*store);
    return std::unexpected(kept.error());
  }
  std::unique_ptr<LeaseBucket> bucket(new LeaseBucket(nats, *store, *kept, std::move(holder)));
  if (kept->count() == 0) {
    return fail("the lease bucket " + nats.options().leases +
                " keeps its entries for ever, so a crashed instance's keys would never come free");
  }
  return bucket;
}

Status LeaseBucket::outlasts(std::chrono::milliseconds deadline) const {
  if (expiry_ > deadline) {
    return ok();
  }
  const auto deadlineSeconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
  return fail("the lease bucket " + nats_.options().leases + " keeps its entries for " +
              std::to_string(expiry_.count()) + " s, not beyond the consumer's acknowledgement " +
              "deadline (" + std::to_string(deadlineSeconds.count()) + " s)");
}

LeaseBucket::LeaseBucket(const NatsConnection& nats, kvStore* store, std::chrono::seconds expiry,
                         std::string holder)
    : nats_(nats), store_(store), expiry_(expiry), holder_(std::move(holder)) {}

LeaseBucket::~LeaseBucket() {
  kvStore_Destroy(store_);
}

Result<std::optional<KeyLease>> LeaseBucket::take(std::string_view bucket, std::string_view key) {
  std::string entry = leaseEntryName(bucket, key);
  std::string value = holder_ + ", lease " + std::to_string(++taken_);
  std::uint64_t revision = 0;
  const natsStatus created = kvStore_Create(&revision, store_, entry.c_str(), value.data(),
                                            static_cast<int>(value.size()));
  if (created == NATS_OK) {
    return KeyLease(*this, std::move(entry), std::move(value), revision);
  }
  const Error failure =
      nats_.failure("taking the lease of " + std::string(bucket) + "/" + std::string(key), created);
  // The creation fails alike when the entry exists and when the server could not be asked, or
  // its answer was lost: the entry tells them apart. One that holds this very value is ours;
  // another, or one gone since (released, expired), was held a moment ago, and the next delivery
  // may find it free.
  Result<std::optional<std::uint64_t>> ours = revisionHolding(entry, value);
  if (!ours) {
    return std::unexpected(failure);
  }
  if (*ours) {
    return KeyLease(*this, std::move(entry), std::move(value), **ours);
  }
  return std::nullopt;
}

Result<std::optional<std::uint64_t>> LeaseBucket::revisionHolding(const std::string& entry,
                                                                  std::string_view value) {
  kvEntry* found = nullptr;
  const natsStatus asked = kvStore_Get(&found, store_, entry.c_str());
  if (asked == NATS_NOT_FOUND) {
    return std::nullopt;
  }
  if (asked != NATS_OK) {
    return std::unexpected(nats_.failure("asking for a lease", asked));
  }
  const std::string_view held(static_cast<const char*>(kvEntry_Value(found)),
                              static_cast<std::size_t>(std::max(kvEntry_ValueLen(found), 0)));
  const std::optional<std::uint64_t> revision =
      kvEntry_Operation(found) == kvOp_Put && held == value
          ? std::optional<std::uint64_t>(kvEntry_Revision(found))
          : std::nullopt;
  kvEntry_Destroy(found);
  return revision;
}

Result<std::optional<std::uint64_t>> LeaseBucket::writeOnRevision(
    const std::string& entry, std::uint64_t revision, std::optional<std::string_view> value) {
  natsMsg* message = nullptr;
  const std::string subject = entrySubject(nats_.options().leases, entry);
  const std::string_view data = value.value_or(std::string_view());
  natsStatus status = natsMsg_Create(&message, subject.c_str(), nullptr, data.data(),
                                     static_cast<int>(data.size()));
  if (status == NATS_OK && !value) {
    status = natsMsgHeader_Set(message, "KV-Operation", "DEL");
  }
  jsPubAck* acknowledged = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (status == NATS_OK) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kLeaseWriteWaitMs;
    options.ExpectLastSubjectSeq = revision;
    status = js_PublishMsg(&acknowledged, nats_.jetStream(), message, &options, &code);
  }
  natsMsg_Destroy(message);
  if (status == NATS_OK) {
    const std::uint64_t written = acknowledged->Sequence;
    jsPubAck_Destroy(acknowledged);
    return written;
  }
  if (code == JSStreamWrongLastSequenceErr) {
    return std::nullopt;
  }
  return std::unexpected(nats_.failure(value ? "renewing a lease" : "releasing a lease", status));
}

Result<bool> KeyLease::write(bool remove) {
  const std::optional<std::string_view> value =
      remove ? std::nullopt : std::optional<std::string_view>(value_);
  Result<std::optional<std::uint64_t>> written = bucket_->writeOnRevision(entry_, revision_, value);
  if (written && !*written) {
    // At another revision: a write of ours whose answer was lost (the entry still holds this
    // lease's value) is written on again; else the lease expired, and may be another's now.
    Result<std::optional<std::uint64_t>> ours = bucket_->revisionHolding(entry_, value_);
    if (!ours) {
      return std::unexpected(ours.error());
    }
    if (!*ours || **ours == revision_) {
      return false;
    }
    revision_ = **ours;
    written = bucket_->writeOnRevision(entry_, revision_, value);
  }
  if (!written) {
    return std::unexpected(written.error());
  }
  if (*written) {
    revision_ = **written;
  }
  return written->has_value();
}

Result<bool> KeyLease::renew() {
  return write(false);
}

Result<bool> KeyLease::release() {
  return write(true);
}

}  // namespace events
