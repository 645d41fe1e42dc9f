#include "events/jetstream/key_lease.h"

#include <algorithm>
#include <utility>

#include "store/signer.h"

namespace events {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// Where JetStream keeps the entries of the key-value bucket NAME: subject "$KV.NAME.ENTRY" of the
// stream "KV_NAME". The client offers no write conditional on a revision besides its update, and
// no delete conditional on one at all, so both are published on the entry's subject as the
// bucket's own writes are, with the revision as the expected last sequence of that subject.
std::string entrySubject(const std::string& bucket, const std::string& entry) {
  return "$KV." + bucket + "." + entry;
}

// A call that sets no JetStream error code, for NatsConnection::retried.
std::function<natsStatus(jsErrCode&)> codeless(const std::function<natsStatus()>& call) {
  return [call](jsErrCode& /*code*/) { return call(); };
}

// How long the entries of `store` live after their last write; zero when they do not expire.
// NATS_NOT_FOUND when the bucket is gone.
Result<std::chrono::seconds, natsStatus> entryExpiry(kvStore* store) {
  OwnedKeyValueStatus status;
  if (natsStatus asked = kvStore_Status(filled(status), store); asked != NATS_OK) {
    return std::unexpected(asked);
  }
  return std::chrono::seconds(kvStatus_TTL(status.get()) / kNanosecondsPerSecond);
}

// Creates the lease bucket with entries that expire `expiry` after their last write. Another
// instance may create it at the same moment: the same settings bind to it then.
natsStatus create(OwnedKeyValue& store, jsCtx* context, const std::string& name,
                  std::chrono::seconds expiry) {
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name.c_str();
  config.Description = "sealrelay: the object keys in an instance's hands";
  config.History = 1;
  config.TTL = expiry.count() * kNanosecondsPerSecond;
  return js_CreateKeyValue(filled(store), context, &config);
}

// Binds to the lease bucket, or creates it when missing.
Result<OwnedKeyValue> bindOrCreate(const NatsConnection& nats, jsCtx* context,
                                   std::chrono::seconds expiry) {
  const std::string& name = nats.options().leases;
  const std::string what = "the lease bucket " + name;
  OwnedKeyValue store;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus bound = nats.retried(
      what, codeless([&] { return js_KeyValue(filled(store), context, name.c_str()); }), code);
  if (bound == NATS_NOT_FOUND) {
    bound =
        nats.retried(what, codeless([&] { return create(store, context, name, expiry); }), code);
  }
  if (bound != NATS_OK) {
    return std::unexpected(nats.failure(what, bound));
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
  OwnedKeyValue store;
  const natsStatus bound = js_KeyValue(filled(store), nats.jetStream(), name.c_str());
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
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kLeaseRequestWait.count();
  OwnedJetStream context;
  if (natsStatus made = natsConnection_JetStream(filled(context), nats.connection(), &options);
      made != NATS_OK) {
    return std::unexpected(nats.failure("JetStream for the lease bucket", made));
  }
  Result<OwnedKeyValue> store = bindOrCreate(nats, context.get(), expiry);
  if (!store) {
    return std::unexpected(store.error());
  }
  Result<std::chrono::seconds, natsStatus> kept = std::chrono::seconds(0);
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string what = "the lease bucket's settings";
  if (natsStatus asked = nats.retried(what, codeless([&] {
                                        kept = entryExpiry(store->get());
                                        return kept ? NATS_OK : kept.error();
                                      }),
                                      code);
      asked != NATS_OK) {
    return std::unexpected(nats.failure(what, asked));
  }
  if (kept->count() == 0) {
    return fail("the lease bucket " + nats.options().leases +
                " keeps its entries for ever, so a crashed instance's keys would never come free");
  }
  return std::unique_ptr<LeaseBucket>(new LeaseBucket(nats, std::move(context), std::move(*store),
                                                      expiry, *kept, std::move(holder)));
}

Status LeaseBucket::outlasts(std::chrono::milliseconds deadline) const {
  const std::chrono::seconds expiry(expiry_.load());
  if (expiry > deadline) {
    return ok();
  }
  const auto deadlineSeconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
  return fail("the lease bucket " + name() + " keeps its entries for " +
              std::to_string(expiry.count()) + " s, not beyond the consumer's acknowledgement " +
              "deadline (" + std::to_string(deadlineSeconds.count()) + " s)");
}

Result<bool> LeaseBucket::makeAgainIfGone() {
  Result<std::chrono::seconds, natsStatus> kept = entryExpiry(store_.get());
  bool madeAgain = false;
  if (!kept && kept.error() == NATS_NOT_FOUND) {
    // The handle names the bucket, so it serves the bucket made again as well.
    OwnedKeyValue made;
    if (natsStatus created = create(made, context_.get(), name(), made_); created != NATS_OK) {
      return std::unexpected(
          nats_.failure("making the lease bucket " + name() + " again", created));
    }
    madeAgain = true;
    kept = entryExpiry(store_.get());
  }
  if (!kept) {
    return std::unexpected(nats_.failure("the lease bucket's settings", kept.error()));
  }
  expiry_ = kept->count();
  return madeAgain;
}

const std::string& LeaseBucket::name() const {
  return nats_.options().leases;
}

LeaseBucket::LeaseBucket(const NatsConnection& nats, OwnedJetStream context, OwnedKeyValue store,
                         std::chrono::seconds made, std::chrono::seconds expiry, std::string holder)
    : nats_(nats),
      context_(std::move(context)),
      store_(std::move(store)),
      made_(made),
      expiry_(expiry.count()),
      holder_(std::move(holder)) {}

Result<std::optional<KeyLease>> LeaseBucket::take(std::string_view bucket, std::string_view key) {
  std::string entry = leaseEntryName(bucket, key);
  std::string value = holder_ + ", lease " + std::to_string(++taken_);
  std::uint64_t revision = 0;
  const natsStatus created = kvStore_Create(&revision, store_.get(), entry.c_str(), value.data(),
                                            static_cast<int>(value.size()));
  if (created == NATS_OK) {
    return KeyLease(*this, std::move(entry), std::move(value), revision);
  }
  const Error failure =
      nats_.failure("taking the lease of " + std::string(bucket) + "/" + std::string(key), created);
  // No server took the request (the bucket is gone, or JetStream is not up): nothing was written.
  if (created == NATS_NO_RESPONDERS) {
    return std::unexpected(failure);
  }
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
  OwnedEntry found;
  const natsStatus asked = kvStore_Get(filled(found), store_.get(), entry.c_str());
  if (asked == NATS_NOT_FOUND) {
    return std::nullopt;
  }
  if (asked != NATS_OK) {
    return std::unexpected(nats_.failure("asking for a lease", asked));
  }
  const std::string_view held(static_cast<const char*>(kvEntry_Value(found.get())),
                              static_cast<std::size_t>(std::max(kvEntry_ValueLen(found.get()), 0)));
  if (kvEntry_Operation(found.get()) != kvOp_Put || held != value) {
    return std::nullopt;
  }
  return kvEntry_Revision(found.get());
}

Result<std::optional<std::uint64_t>> LeaseBucket::writeOnRevision(
    const std::string& entry, std::uint64_t revision, std::optional<std::string_view> value) {
  OwnedMessage message;
  const std::string subject = entrySubject(name(), entry);
  const std::string_view data = value.value_or(std::string_view());
  natsStatus status = natsMsg_Create(filled(message), subject.c_str(), nullptr, data.data(),
                                     static_cast<int>(data.size()));
  if (status == NATS_OK && !value) {
    status = natsMsgHeader_Set(message.get(), "KV-Operation", "DEL");
  }
  OwnedPubAck acknowledged;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (status == NATS_OK) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kLeaseRequestWait.count();
    options.ExpectLastSubjectSeq = revision;
    status = js_PublishMsg(filled(acknowledged), context_.get(), message.get(), &options, &code);
  }
  if (status == NATS_OK) {
    return acknowledged->Sequence;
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
