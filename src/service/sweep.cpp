#include "service/sweep.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metrics/counters.h"
#include "move/event_line.h"
#include "os/mutex.h"
#include "output/output.h"
#include "service/swept_event.h"
#include "store/client.h"
#include "store/listing_progress.h"
#include "store/version_listing.h"
#include "text/excerpt.h"

namespace {

struct Counts {
  std::uint64_t moved = 0;           // uploaded and removed locally
  std::uint64_t published = 0;       // published into the stream, for any instance to move
  std::uint64_t skipped = 0;         // gone, marked as encrypted, or the recipient key object
  std::uint64_t failed = 0;          // left on the local store
  std::uint64_t listingsFailed = 0;  // buckets whose listing failed before its end
};

// "Sweep finished: M moved, S skipped, F failed" ("P published" in place of "M moved" when the
// sweep publishes), and ", L listing(s) failed" when L is not 0.
std::string summaryLine(const Counts& counts, bool publishing) {
  const std::string handed = publishing ? std::to_string(counts.published) + " published"
                                        : std::to_string(counts.moved) + " moved";
  std::string line = "Sweep finished: " + handed + ", " + std::to_string(counts.skipped) +
                     " skipped, " + std::to_string(counts.failed) + " failed";
  if (counts.listingsFailed > 0) {
    line += ", " + std::to_string(counts.listingsFailed) +
            (counts.listingsFailed == 1 ? " listing failed" : " listings failed");
  }
  return line;
}

// Whether the sweep goes on after a step: on, or ended here (a stop request, a failed ListBuckets).
enum class Next { goOn, end };

// The sweep's next step after one of the loop's (SweepSteps): false, the event source has ended.
Result<Next> nextAfter(const Result<bool>& goOn) {
  if (!goOn) {
    return std::unexpected(goOn.error());
  }
  return *goOn ? Next::goOn : Next::end;
}

store::TransportOptions listingTransport(store::TransportOptions options) {
  options.answerLimits = kListingLimits;
  return options;
}

class Sweeper {
 public:
  Sweeper(const AppConfig& config, store::Client& local, store::Client& target,
          const SweepSteps& steps)
      : config_(config),
        local_(local),
        steps_(steps),
        listing_(listingTransport(local.transport()), steps.stop),
        targetIsLocal_(local.endpoint().baseUrl() == target.endpoint().baseUrl()) {}

  Status run() {
    printLine("Sweep started");
    Result<Next> swept = sweepBuckets();
    // Every object handed over is settled before the sweep ends, whatever ended it: the
    // settling refers to this sweep.
    Status settled = steps_.awaitObjects();
    if (!swept) {
      return std::unexpected(swept.error());
    }
    if (!settled) {
      return settled;
    }
    if (*swept == Next::goOn) {
      metrics::processCounters().sweepEnded("finished");
      printLine(summaryLine(countsSoFar(), static_cast<bool>(steps_.publish)));
    }
    return ok();
  }

 private:
  // Every bucket in turn; Next::end when the sweep ended before the last.
  Result<Next> sweepBuckets() {
    std::optional<Result<std::vector<std::string>>> listed;
    if (Result<Next> next = list([&] { listed = local_.listBuckets(listing_); });
        !next || *next == Next::end) {
      return next;
    }
    const Result<std::vector<std::string>>& buckets = *listed;
    if (!buckets) {
      if (!stopRequested()) {
        metrics::processCounters().sweepEnded("failed");
        printLine("Sweep failed: " + buckets.error().message);
      }
      return Next::end;
    }
    for (const std::string& bucket : *buckets) {
      Result<Next> next = sweepBucket(bucket);
      if (!next || *next == Next::end) {
        return next;
      }
    }
    return Next::goOn;
  }

  // Every page of the bucket's listing, one at a time; the versions of a bucket with versioning.
  // A listing that fails, or does not move on, ends this bucket's part of the sweep.
  Result<Next> sweepBucket(const std::string& bucket) {
    std::optional<Result<std::string>> asked;
    if (Result<Next> next = list([&] { asked = local_.bucketVersioning(listing_, bucket); });
        !next || *next == Next::end) {
      return next;
    }
    const Result<std::string>& versioning = *asked;
    if (!versioning) {
      return bucketListingFailed(bucket, versioning.error());
    }
    if (!versioning->empty()) {
      return sweepVersions(bucket);
    }
    store::ListingProgress progress(bucket);
    std::string token;
    do {
      std::optional<Result<store::ObjectPage>> listed;
      if (Result<Next> next = list([&] { listed = local_.listObjects(listing_, bucket, token); });
          !next || *next == Next::end) {
        return next;
      }
      Result<store::ObjectPage>& page = *listed;
      const Status movesOn =
          page ? progress.accept(token, *page) : Status(std::unexpected(page.error()));
      if (!movesOn) {
        return bucketListingFailed(bucket, movesOn.error());
      }
      for (const std::string& key : page->badlyEncodedKeys) {
        printLine("the server's listing of " + bucket +
                  " holds a badly encoded key: " + text::excerpt(key));
        count(&Counts::failed);
      }
      for (const std::string& key : page->keys) {
        Result<Next> next = sweepObject(bucket, key);
        if (!next || *next == Next::end) {
          return next;
        }
      }
      token = std::move(page->nextToken);
    } while (!token.empty());
    return Next::goOn;
  }

  // Every version of the bucket, page by page. The versions of one key, which may span pages, are
  // gathered (newest first, as listed) and handed over oldest first once the next key begins; a
  // key with more than store::kMaxVersionsPerKey of them is a failed object instead.
  Result<Next> sweepVersions(const std::string& bucket) {
    store::VersionListing progress(bucket);
    Result<Next> handed = Next::goOn;
    const store::VersionListing::KeyDone keyDone = [&](const store::KeyVersions& versions,
                                                       bool overCap) {
      if (overCap) {
        printLine("Versions of " + bucket + "/" + text::excerpt(versions.key()) +
                  " are not moved: the listing holds more than " +
                  std::to_string(store::kMaxVersionsPerKey) + " of them");
        count(&Counts::failed);
        return true;
      }
      handed = sweepKeyVersions(bucket, versions);
      return handed && *handed == Next::goOn;
    };
    do {
      std::optional<Result<store::VersionPage>> listed;
      if (Result<Next> next = list([&] {
            listed = local_.listObjectVersions(listing_, bucket, progress.nextKeyMarker(),
                                               progress.nextVersionIdMarker());
          });
          !next || *next == Next::end) {
        return next;
      }
      const Result<store::VersionPage>& page = *listed;
      const Status movesOn =
          page ? progress.accept(*page, keyDone) : Status(std::unexpected(page.error()));
      if (!handed || *handed == Next::end) {
        return handed;
      }
      if (!movesOn) {
        return bucketListingFailed(bucket, movesOn.error());
      }
    } while (!progress.nextKeyMarker().empty());
    return Next::goOn;
  }

  // The versions with data of one key, oldest first; its delete markers are left alone.
  Result<Next> sweepKeyVersions(const std::string& bucket, const store::KeyVersions& versions) {
    for (std::size_t i = versions.size(); i-- > 0;) {
      if (versions.deleteMarker(i)) {
        continue;
      }
      Result<Next> next = sweepObject(bucket, versions.key(), std::string(versions.versionId(i)));
      if (!next || *next == Next::end) {
        return next;
      }
    }
    return Next::goOn;
  }

  // Runs `listing`, a call on listing_, where SweepSteps::whileListing runs it.
  Result<Next> list(const std::function<void()>& listing) {
    return nextAfter(steps_.whileListing(listing));
  }

  Result<Next> sweepObject(const std::string& bucket, const std::string& key,
                           const store::VersionId& version = std::nullopt) {
    if (Result<Next> next = nextAfter(steps_.betweenObjects()); !next || *next == Next::end) {
      return next;
    }
    Status handed =
        steps_.handObject(bucket, key, [this, bucket, key, version](const SweptObjectMeans& means) {
          return inspectAndMove(bucket, key, version, means);
        });
    if (!handed) {
      return std::unexpected(handed.error());
    }
    return Next::goOn;
  }

  // Runs where handObject runs it, which may be a worker thread.
  Status inspectAndMove(const std::string& bucket, const std::string& key,
                        const store::VersionId& version, const SweptObjectMeans& means) {
    Result<std::optional<store::ObjectHead>> head = means.local.statObject(bucket, key, version);
    if (!head) {
      printLine(head.error().message);
      count(&Counts::failed);
      return ok();
    }
    std::map<std::string, std::string> metadata;
    if (*head) {
      metadata = eventMetadata(**head);
    }
    if (!*head || metadata.contains(std::string(kEncryptedMark)) || isKeyObject(bucket, key)) {
      count(&Counts::skipped);
      return ok();
    }
    if (refused(bucket)) {
      count(&Counts::failed);
      return ok();
    }
    if (steps_.publish) {
      return publish(bucket, key, version, **head);
    }
    const std::uint64_t size = (*head)->size.value_or(0);
    printLine(eventLine(bucket, key, static_cast<std::int64_t>(size), metadata));
    return settle(bucket, key, means.move(version, (*head)->size));
  }

  // Publishes the object's event instead of moving it; a failure leaves the bucket.
  Status publish(const std::string& bucket, const std::string& key, const store::VersionId& version,
                 const store::ObjectHead& head) {
    Result<bool> stored = steps_.publish(
        sweptEventRecord(bucket, key, version, head, std::chrono::system_clock::now()));
    if (stored) {
      count(*stored ? &Counts::published : &Counts::skipped);
      return ok();
    }
    if (leaveBucket(bucket)) {
      printLine("Publishing the events of bucket " + bucket + " failed: " + stored.error().message);
    }
    count(&Counts::failed);
    return ok();
  }

  // A listing cut short by a stop request did not fail: the sweep just ends. Any other failure
  // is printed and counted, and the sweep goes on with the next bucket.
  Next bucketListingFailed(const std::string& bucket, const Error& error) {
    if (stopRequested()) {
      return Next::end;
    }
    printLine("Listing of bucket " + bucket + " failed: " + error.message);
    count(&Counts::listingsFailed);
    return Next::goOn;
  }

  bool stopRequested() const { return steps_.stop != nullptr && steps_.stop->cancelled(); }

  // The recipient key object is left alone when the target store is the local store itself.
  bool isKeyObject(const std::string& bucket, const std::string& key) const {
    return targetIsLocal_ && bucket == config_.Key.Bucket && key == config_.Key.Name;
  }

  Status settle(const std::string& bucket, const std::string& key, const MoveStatus& moved) {
    if (moved) {
      // A kept object (rewritten meanwhile, or read short) printed why; it stays local.
      count(*moved == Outcome::moved ? &Counts::moved : &Counts::failed);
      return ok();
    }
    Result<Verdict> verdict = reportFailure(moved.error(), key, Road::sweep);
    if (!verdict) {
      return std::unexpected(verdict.error());
    }
    if (*verdict == Verdict::gone) {
      count(&Counts::skipped);
      return ok();
    }
    if (*verdict == Verdict::leaveBucket) {
      leaveBucket(bucket);
    }
    count(&Counts::failed);
    return ok();
  }

  void count(std::uint64_t Counts::*which) {
    os::MutexLock lock(mutex_);
    ++(counts_.*which);
  }

  Counts countsSoFar() {
    os::MutexLock lock(mutex_);
    return counts_;
  }

  // The bucket's other objects are passed over from now on. False when it was left already.
  bool leaveBucket(const std::string& bucket) {
    os::MutexLock lock(mutex_);
    return refusedBuckets_.insert(bucket).second;
  }

  bool refused(const std::string& bucket) {
    os::MutexLock lock(mutex_);
    return refusedBuckets_.contains(bucket);
  }

  const AppConfig& config_;
  store::Client& local_;
  const SweepSteps& steps_;
  // The listings' own connection, which watches steps_.stop; used where whileListing runs them.
  store::Connection listing_;
  const bool targetIsLocal_;
  // Objects are settled where they were moved, on workers too: mutex_ guards what follows.
  os::Mutex mutex_;
  // The target refused them, or their publication failed: their other objects stay.
  std::set<std::string> refusedBuckets_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

}  // namespace

Status runSweep(const AppConfig& config, store::Client& local, store::Client& target,
                const SweepSteps& steps) {
  return Sweeper(config, local, target, steps).run();
}
