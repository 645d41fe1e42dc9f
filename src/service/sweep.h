// The sweep: every object on the local store that the events missed (written while the service
// was down, left by a failed upload or a fatal stop) is listed and moved down the road of an
// event's object, with the events that have arrived handled first before each.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "events/notification.h"
#include "move/move.h"
#include "os/cancellation.h"
#include "result/result.h"
#include "settings/settings.h"
#include "store/object_info.h"
#include "store/transport_options.h"

namespace store {
class Client;
}  // namespace store

// What a listing must bring to go on: its answer within two minutes (the wait for its headers
// included), and at least 1 KiB in every 15 s once they are in. A page of 1,000 of the longest
// keys (about 3.5 MiB) arrives far faster from any store nearby; a stalled or trickled answer
// fails its bucket's listing instead of holding the sweep for ever. `--check` holds each of its
// requests to them too.
inline constexpr store::AnswerLimits kListingLimits{std::chrono::seconds(120), 1024,
                                                    std::chrono::seconds(15)};

// What the handling of one listed object is given where it runs: a client of the local store to
// look at the object with, and the move of the object (of one version of it, when given) down
// the road of an event (processEncryption).
struct SweptObjectMeans {
  store::Client& local;
  std::function<MoveStatus(const store::VersionId& version, std::optional<std::uint64_t> size)>
      move;
};

// The handling of one listed object; an error ends the process.
using SweptObjectHandler = std::function<Status(const SweptObjectMeans&)>;

// What a sweep asks of the loop around it.
struct SweepSteps {
  // Called before each object: handles every notification that has arrived. False when the
  // event source has ended (a stop request), which ends the sweep; an error ends the process.
  std::function<Result<bool>()> betweenObjects;
  // Runs `listing` (one listing call of the sweep's) on a thread of its own and handles each
  // notification that arrives until it has returned, so that a slow listing holds no event.
  // Returns once `listing` has returned; false and an error as for betweenObjects.
  std::function<Result<bool>(const std::function<void()>& listing)> whileListing;
  // Runs `handle` for the object (bucket, key), now or on a worker once no other handling of the
  // object is in hand. An error (the handler's, or an earlier object's) ends the process.
  std::function<Status(const std::string& bucket, const std::string& key,
                       SweptObjectHandler handle)>
      handObject;
  // Waits until every object handed over has been handled; an error ends the process.
  std::function<Status()> awaitObjects;
  // Cancelled by a stop request: the listings, which have nothing in hand, watch it, so a stop
  // does not wait for their retries.
  const os::Cancellation* stop = nullptr;
  // With the broker as the event source: publishes the event of an object found into the stream,
  // for whichever instance takes it, instead of moving the object (true when the stream stored
  // it, false when it dropped it as one it holds already). Unset: every object found is moved.
  std::function<Result<bool>(const events::EventRecord& record)> publish{};
};

// One sweep. Prints "Sweep started", lists every bucket and then its keys page by page (one page
// in memory at a time); a bucket with versioning (asked once per sweep) is listed with its
// versions instead, and every version with data is moved by its id, a key's oldest first (so the
// newest ends as the target's object), those under a delete marker too; delete markers stay. It
// passes over without a line each object that is gone, marked as
// encrypted (kEncryptedMark) or, when the target is the local store itself, the recipient key
// object. Every other object prints its event line and is moved. A failure to move an object is
// printed and counted as its verdict says (verdictOn(concern, Road::sweep)), and so is a key the
// listing cannot decode; one that leaves the bucket is printed once and the bucket's other
// objects are counted as failed. A bucket's listing that fails or does not move on
// (store::ListingProgress) prints "Listing of bucket B failed: TEXT", is counted, and the sweep
// goes on with the next bucket; a failed ListBuckets prints "Sweep failed: TEXT" and ends the
// sweep. The listings are asked through whileListing, on a connection of their own with limits on
// the time an answer takes (store::AnswerLimits), whose breach fails that bucket's listing. Each
// object (version) is looked at (HEAD) and moved where handObject runs it, so its lines follow
// those of an event for it that came first. At the end, once every object handed over has been
// handled: "Sweep finished: M moved, S skipped, F failed", counting versions, followed by ", L
// listing(s) failed" when a bucket's listing failed. Returns an error only for what ends the
// process: a failure of the service's own means, or one from betweenObjects.
// With steps.publish set, each object that would be moved is published instead (sweptEventRecord),
// without an event line: the instance that takes the event prints it. One the stream drops as a
// duplicate (another sweep published it a moment ago) counts as skipped. A failed publication is
// the bucket's failure, as a target refusing the bucket is: "Publishing the events of bucket B
// failed: TEXT" is printed once and the bucket's objects not yet published count as failed and
// wait for the next sweep. The summary is then "Sweep finished: P published, S skipped, F failed",
// with the same suffix.
Status runSweep(const AppConfig& config, store::Client& local, store::Client& target,
                const SweepSteps& steps);
