#include "service/loop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/jetstream/stream_publisher.h"
#include "metrics/counters.h"
#include "move/event_line.h"
#include "move/transfers.h"
#include "output/output.h"
#include "service/sweep.h"
#include "store/names.h"

namespace {

// The outcome of an event's move; a failure is reported as its verdict says (move_outcome.h) and
// keeps the object, unless it ends the process.
Result<Outcome> settle(const MoveStatus& moved, const std::string& key) {
  if (moved) {
    return *moved;
  }
  Result<Verdict> verdict = reportFailure(moved.error(), key, Road::event);
  if (!verdict) {
    return std::unexpected(verdict.error());
  }
  return Outcome::kept;
}

// The object's size as its event states it; none for a negative one.
std::optional<std::uint64_t> eventSize(const events::ObjectInfo& object) {
  if (object.size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(object.size);
}

// While it lives, the object is in hand: the status text names it, or counts it among several.
class InHand {
 public:
  InHand(ServiceManager& manager, const std::string& bucket, const std::string& key,
         std::optional<std::uint64_t> size)
      : manager_(manager), name_(bucket + "/" + key) {
    metrics::processCounters().objectBegun(name_, size);
    manager_.progressed();
  }
  ~InHand() {
    metrics::processCounters().objectEnded(name_);
    manager_.progressed();
  }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

 private:
  ServiceManager& manager_;
  std::string name_;
};

// The name a failure's concern is counted under.
std::string kindOf(Concern concern) {
  switch (concern) {
    case Concern::upload:
      return "upload";
    case Concern::object:
      return "object";
    case Concern::gone:
      return "gone";
    case Concern::bucket:
      return "bucket";
    case Concern::service:
      return "service";
  }
  return "service";
}

// Counts what became of one object, for an event or a sweep alike: the one place that does. An
// object left as it is was `alreadyEncrypted`, or kept for another reason (changed meanwhile,
// read short); one gone before its read is counted as skipped too.
void count(const MoveStatus& moved, bool alreadyEncrypted) {
  metrics::Counters& counters = metrics::processCounters();
  if (moved) {
    if (*moved == Outcome::moved) {
      counters.objectMoved();
    } else {
      counters.objectSkipped(alreadyEncrypted ? "already_encrypted" : "kept");
    }
  } else if (moved.error().concern == Concern::gone) {
    counters.objectSkipped("gone");
  } else {
    counters.moveFailed(kindOf(moved.error().concern));
  }
}

// What the loop works with: the service, the service manager told of each object moved, the
// buckets known to exist on the target and the transfers that move the objects.
struct Work {
  App& app;
  events::EventSource& source;
  ServiceManager& manager;
  TransferPool& transfers;
  KnownBuckets buckets{};
  bool sweepSoon = false;  // the source listens again after a break: a sweep finds what it missed
};

// The source listens again after its stream broke off: with the sweep on, one starts soon to
// move the objects written meanwhile; without it, they wait for a sweep, which a note says.
void noteResumed(Work& work, const Error& brokenOff) {
  printLine("The listen stream broke off (" + brokenOff.message + ") and was asked for again");
  if (work.app.sweep.enabled) {
    work.sweepSoon = true;
  } else {
    printNote(
        "objects written while the listen stream was down have no event: they stay local until a "
        "sweep (LOCAL_SWEEP) finds them");
  }
}

// Tells the event's source how the handling of its object ended: done, unless the move failed
// and the object stays local.
void settleEvent(events::Settlement* settlement, const MoveStatus& moved) {
  if (settlement == nullptr) {
    return;
  }
  if (!moved && moved.error().concern != Concern::gone) {
    settlement->failed();
  } else {
    settlement->finished();
  }
}

// Whether the event names no object that can ever be moved and was passed over: a settling
// source drops it for good with a line (else it would come again for ever), and an event without
// a key (the server announces some changes of an object that way) is reported in one line. On the
// listen stream any other bad name goes on to the move, whose failure ends the process.
bool passedOverUnnamed(const events::EventRecord& record, events::Settlement* settlement) {
  const events::S3Entity& s3 = record.s3;
  const Status named = store::checkNames(s3.bucket.name, s3.object.key);
  if (named) {
    return false;
  }
  if (settlement != nullptr) {
    settlement->refuse(named.error());
    return true;
  }
  if (s3.object.key.empty()) {
    printLine("Passed over an event of bucket " + s3.bucket.name + " that names no object (" +
              record.eventName + ")");
    return true;
  }
  return false;
}

// Handles one item the source delivered: an error ends the process, a notification's first
// record is handled and its event settled once the handling has ended (a failure that ends the
// process settles nothing).
Status handleItem(Work& work, const Result<events::Event>& item) {
  if (!item) {
    return std::unexpected(item.error());
  }
  if (item->resumedAfter) {
    noteResumed(work, *item->resumedAfter);
    return ok();
  }
  const std::vector<events::EventRecord>& records = item->notification.records;
  const std::shared_ptr<events::Settlement>& settlement = item->settlement;
  if (records.empty()) {
    if (settlement) {
      settlement->finished();  // nothing to handle
    }
    return ok();
  }
  const events::EventRecord& record = records.front();
  const events::S3Entity& s3 = record.s3;
  if (passedOverUnnamed(record, settlement.get())) {
    return ok();
  }
  return work.transfers.hand(
      s3.bucket.name, s3.object.key,
      [&work, record, settlement](const Transfer& transfer) -> Status {
        const InHand inHand(work.manager, record.s3.bucket.name, record.s3.object.key,
                            eventSize(record.s3.object));
        FinishCheck mayFinish;
        if (settlement) {
          mayFinish = [&settlement] { return settlement->confirm(); };
        }
        MoveStatus moved = processNotification(transfer, work.buckets, record, mayFinish);
        count(moved, record.s3.object.userMetadata.contains(std::string(kEncryptedMark)));
        Result<Outcome> handled = settle(moved, record.s3.object.key);
        if (!handled) {
          return std::unexpected(handled.error());
        }
        settleEvent(settlement.get(), moved);
        return ok();
      });
}

// Handles every item that has arrived, without waiting. False once the source has ended.
Result<bool> handleWaitingItems(Work& work) {
  while (work.source.waitUntil(std::chrono::steady_clock::now())) {
    std::optional<Result<events::Event>> item = work.source.next();
    if (!item) {
      return false;
    }
    if (Status handled = handleItem(work, *item); !handled) {
      return std::unexpected(handled.error());
    }
  }
  return true;
}

// Runs `listing` on a thread of its own and meanwhile handles each notification as it arrives.
// Returns once `listing` has returned: false when the source ended first (a stop request,
// which cancels the listing as well).
Result<bool> handleItemsWhileListing(Work& work, const std::function<void()>& listing) {
  events::EventSource& source = work.source;
  std::atomic<bool> listed = false;
  const auto hasListed = [&] { return listed.load(); };
  const std::jthread lister([&] {
    listing();
    listed = true;
    source.nudge();
  });
  while (source.waitForItemOr(hasListed)) {
    std::optional<Result<events::Event>> item = source.next();
    if (!item) {
      return false;
    }
    if (Status handled = handleItem(work, *item); !handled) {
      source.stop();  // the service ends: the listing need not finish
      return std::unexpected(handled.error());
    }
  }
  return true;
}

// Hands an object a sweep listed to the transfers: where it runs, the sweep's handling gets the
// transfer's local client and the move down the road of an event.
Status handSweptObject(Work& work, const std::string& bucket, const std::string& key,
                       SweptObjectHandler handle) {
  return work.transfers.hand(
      bucket, key, [&work, bucket, key, handle](const Transfer& transfer) -> Status {
        const auto move = [&](const store::VersionId& version, std::optional<std::uint64_t> size) {
          const InHand inHand(work.manager, bucket, key, size);
          MoveStatus moved =
              processEncryption(transfer, work.buckets, bucket, key, version, {}, size);
          count(moved, false);
          return moved;
        };
        return handle(SweptObjectMeans{transfer.local, move});
      });
}

Status sweep(Work& work) {
  App& app = work.app;
  SweepSteps steps{
      [&] { return handleWaitingItems(work); },
      [&](const std::function<void()>& listing) { return handleItemsWhileListing(work, listing); },
      [&](const std::string& bucket, const std::string& key, SweptObjectHandler handle) {
        return handSweptObject(work, bucket, key, std::move(handle));
      },
      [&] { return work.transfers.drain(); },
      &work.source.stopping(),
  };
  // With the broker as the event source, what the sweep finds goes into the stream, to be shared
  // among the instances as the server's events are.
  if (app.nats) {
    steps.publish = [&app](const events::EventRecord& record) {
      return events::publishEvent(*app.nats, record);
    };
  }
  return runSweep(app.config, *app.local, *app.target, steps);
}

// Takes notifications, and sweeps between them, until the source ends.
Status takeNotifications(Work& work) {
  using Clock = std::chrono::steady_clock;
  App& app = work.app;
  events::EventSource& source = work.source;
  // The first sweep begins once the server reports every new object, so that an object written
  // after the listing began has an event.
  std::optional<Clock::time_point> nextSweep;
  if (app.sweep.enabled && source.awaitListening()) {
    nextSweep = Clock::now();
  }
  for (;;) {
    if (std::exchange(work.sweepSoon, false)) {
      nextSweep = Clock::now();
    }
    if (nextSweep && !source.waitUntil(*nextSweep)) {
      if (Status swept = sweep(work); !swept) {
        return swept;
      }
      nextSweep.reset();
      if (app.sweep.interval) {
        nextSweep = Clock::now() + *app.sweep.interval;
      }
      continue;
    }
    std::optional<Result<events::Event>> item = source.next();
    if (!item) {
      return ok();
    }
    if (Status handled = handleItem(work, *item); !handled) {
      return handled;
    }
  }
}

}  // namespace

MoveStatus processNotification(const Transfer& transfer, KnownBuckets& buckets,
                               const events::EventRecord& record, const FinishCheck& mayFinish) {
  const events::BucketInfo& bucket = record.s3.bucket;
  const events::ObjectInfo& object = record.s3.object;
  printLine(eventLine(bucket.name, object.key, object.size, object.userMetadata));
  if (object.userMetadata.contains(std::string(kEncryptedMark))) {
    printLine("Already encrypted");  // fixed text: keep as is
    return Outcome::kept;
  }
  // A bucket without versioning gives no version id: the object itself is read and removed.
  const store::VersionId version =
      object.versionId.empty() ? std::nullopt : store::VersionId(object.versionId);
  return processEncryption(transfer, buckets, bucket.name, object.key, version, mayFinish,
                           eventSize(object));
}

Status runLoop(App& app, events::EventSource& source, ServiceManager& manager) {
  TransferPool transfers(app.transfers, source.stopping(), [&source] { source.stop(); });
  Work work{app, source, manager, transfers};
  const Status ended = takeNotifications(work);
  const Status drained = transfers.drain();
  return ended ? drained : ended;
}
