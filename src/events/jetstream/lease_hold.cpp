#include "events/jetstream/lease_hold.h"

#include <string>
#include <utility>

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
    if (!lost_) {
      static_cast<void>(lease_.release());
    }
  }
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;

  void renew() override {
    if (lost_) {
      return;
    }
    Result<bool> renewed = lease_.renew();
    if (renewed && !*renewed) {
      lost_ = true;
      tell_("The lease of " + name_ +
            " expired while it was in hand: another instance may take it");
    }
  }

 private:
  std::shared_ptr<LeaseBucket> leases_;  // outlives the lease
  KeyLease lease_;
  std::string name_;
  const LineTeller tell_;
  bool lost_ = false;
};

}  // namespace

HoldTaker leaseHolds(std::shared_ptr<LeaseBucket> leases, LineTeller tell) {
  return [leases = std::move(leases), tell = std::move(tell)](
             const std::string& bucket,
             const std::string& key) -> Result<std::unique_ptr<ObjectHold>> {
    Result<std::optional<KeyLease>> taken = leases->take(bucket, key);
    if (!taken) {
      return std::unexpected(taken.error());
    }
    if (!*taken) {
      return nullptr;
    }
    return std::make_unique<LeaseHold>(leases, std::move(**taken), bucket + "/" + key, tell);
  };
}

}  // namespace events
