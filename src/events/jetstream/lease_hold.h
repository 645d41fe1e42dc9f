// Key leases as the holds of the JetStream source: each object's lease taken before its message
// is handed out, renewed with the message's deadline and released once the message is settled.
#pragma once

#include <memory>

#include "events/jetstream/jetstream_source.h"
#include "events/jetstream/key_lease.h"

namespace events {

// Takes each object's lease in `leases`, which the holds share. A hold whose renewal finds the
// lease lost (it expired: the renewals failed for longer than the bucket's expiry, and another
// instance may hold the key now) tells `tell` once, naming the object; a renewal that fails
// otherwise is tried again with the next extension. Ending a hold releases its lease, on its own
// revision; a release that fails leaves the lease to expire.
HoldTaker leaseHolds(std::shared_ptr<LeaseBucket> leases, LineTeller tell);

}  // namespace events
