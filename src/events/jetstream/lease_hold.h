// Key leases as the holds of the JetStream source: each object's lease taken before its message
// is handed out, renewed with the message's deadline, confirmed before the object's move is
// finished and released once the message is settled.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "events/jetstream/jetstream_source.h"
#include "events/jetstream/key_lease.h"

namespace events {

// Takes each object's lease in `leases`, which the holds share. A take that fails asks whether
// the bucket is gone; one that is gone is made again as at start, told to `tell` ("Made the lease
// bucket NAME again: it was gone"), and the lease taken once more. Each review asks for the bucket
// the same way, and reads its expiry anew: while its entries do not outlast the consumer's
// deadline (LeaseBucket::outlasts), no lease is taken and every message is handed back, told once
// when that begins ("Taking no more keys: WHY") and once when it ends ("Taking keys again: the
// lease bucket NAME is usable again").
//
// A hold's renewal that finds the lease lost (it expired: the renewals failed for longer than the
// bucket's expiry, and another instance may hold the key now) tells `tell` once, naming the
// object; a renewal that fails otherwise is tried again with the next extension. A hold's
// confirm() renews the lease on its own revision at once: an error when the lease is lost ("the
// lease of B/K is no longer held: another instance may hold the key now") or the renewal failed.
// Ending a hold releases its lease, on its own revision; a release that fails leaves the lease to
// expire.
std::unique_ptr<ObjectHolds> leaseHolds(std::shared_ptr<LeaseBucket> leases, LineTeller tell);

// The holds of the JetStream source in the lease bucket nats.options().leases, opened (or made,
// with entries that expire `expiry` after their last write) once the source knows the consumer's
// deadline, and refused when its entries do not outlast it: LeaseBucket::open and outlasts, then
// leaseHolds. `holder` names this instance in its leases.
HoldsMaker leaseHoldsIn(const NatsConnection& nats, std::chrono::seconds expiry, std::string holder,
                        LineTeller tell);

}  // namespace events
