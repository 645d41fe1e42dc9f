#include "events/jetstream/lease_hold.h"

#include <atomic>
#include <string>
#include <utility>

#include "os/mutex.h"

namespace events {

namespace {

class LeaseHold : public ObjectHold {
 public:
  LeaseHold(std::shared_ptr<LeaseBucket> leases, KeyLease lease, std::string name, LineTeller tell)
      : leases_(std::move(leases)),
        lease_(std::move(lease)),
        name_(std::move(name)),
        tell_(std::move(tell)) {}

  // Released on the revision last written: a lease that expired and went to another instance
  // stays theirs. Failing, it expires on its own.
  ~LeaseHold() override {
    os::MutexLock lock(mutex_);
    if (!lost_) {
      static_cast<void>(lease_.release());
    }
  }
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;

  void renew() override { static_cast<void>(renewNow()); }

  Status confirm() override {
    Result<bool> renewed = renewNow();
    if (!renewed) {
      return std::unexpected(renewed.error());
    }
    if (!*renewed) {
      return fail("the lease of " + name_ +
                  " is no longer held: another instance may hold the key now");
    }
    return ok();
  }

 private:
  // One renewal at a time, from the keeper or the worker: false once the lease is lost.
  Result<bool> renewNow() {
    os::MutexLock lock(mutex_);
    if (lost_) {
      return false;
    }
    Result<bool> renewed = lease_.renew();
    if (renewed && !*renewed) {
      lost_ = true;
      tell_("The lease of " + name_ +
            " expired while it was in hand: another instance may take it");
    }
    return renewed;
  }

  std::shared_ptr<LeaseBucket> leases_;  // outlives the lease
  os::Mutex mutex_;
  KeyLease lease_ GUARDED_BY(mutex_);
  std::string name_;
  const LineTeller tell_;
  bool lost_ GUARDED_BY(mutex_) = false;
};

class LeaseHolds : public ObjectHolds {
 public:
  LeaseHolds(std::shared_ptr<LeaseBucket> leases, LineTeller tell)
      : leases_(std::move(leases)), tell_(std::move(tell)) {}

  Result<std::unique_ptr<ObjectHold>> take(const std::string& bucket,
                                           const std::string& key) override {
    if (refusing_) {
      return nullptr;
    }
    Result<std::optional<KeyLease>> taken = leases_->take(bucket, key);
    if (!taken && madeAgain()) {
      taken = leases_->take(bucket, key);
    }
    if (!taken) {
      return std::unexpected(taken.error());
    }
    if (!*taken) {
      return nullptr;
    }
    return std::make_unique<LeaseHold>(leases_, std::move(**taken), bucket + "/" + key, tell_);
  }

  void review(std::chrono::milliseconds deadline) override {
    if (Result<bool> asked = leases_->makeAgainIfGone(); !asked) {
      return;  // asked again at the next review
    } else if (*asked) {
      tellMadeAgain();
    }
    const Status outlasts = leases_->outlasts(deadline);
    if (!outlasts && !refusing_.exchange(true)) {
      tell_("Taking no more keys: " + outlasts.error().message);
    } else if (outlasts && refusing_.exchange(false)) {
      tell_("Taking keys again: the lease bucket " + leases_->name() + " is usable again");
    }
  }

 private:
  // After a failed take: whether the bucket was gone and is made again.
  bool madeAgain() {
    Result<bool> asked = leases_->makeAgainIfGone();
    if (asked && *asked) {
      tellMadeAgain();
      return true;
    }
    return false;
  }

  void tellMadeAgain() {
    tell_("Made the lease bucket " + leases_->name() + " again: it was gone");
  }

  const std::shared_ptr<LeaseBucket> leases_;
  const LineTeller tell_;
  std::atomic<bool> refusing_ = false;  // no lease is taken: the bucket does not outlast
};

}  // namespace

std::unique_ptr<ObjectHolds> leaseHolds(std::shared_ptr<LeaseBucket> leases, LineTeller tell) {
  return std::make_unique<LeaseHolds>(std::move(leases), std::move(tell));
}

HoldsMaker leaseHoldsIn(const NatsConnection& nats, std::chrono::seconds expiry, std::string holder,
                        LineTeller tell) {
  return [&nats, expiry, holder = std::move(holder), tell = std::move(tell)](
             std::chrono::milliseconds deadline) -> Result<std::unique_ptr<ObjectHolds>> {
    Result<std::unique_ptr<LeaseBucket>> leases = LeaseBucket::open(nats, expiry, holder);
    if (!leases) {
      return std::unexpected(leases.error());
    }
    // Checked against the consumer as bound to: its deadline may not be this instance's setting.
    if (Status outlasts = (*leases)->outlasts(deadline); !outlasts) {
      return std::unexpected(outlasts.error());
    }
    return leaseHolds(std::shared_ptr<LeaseBucket>(std::move(*leases)), tell);
  };
}

}  // namespace events
