#include "move/known_buckets.h"

#include "output/output.h"
#include "store/client.h"

namespace {

Status testAndMakeBucket(store::Client& target, const std::string& bucket,
                         const std::string& region) {
  Result<bool> exists = target.bucketExists(bucket);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  if (!*exists) {
    // fixed text: keep as is
    printLine("Bucket " + bucket + " is not exists on remote server, creating...");
    // Another instance (or another process of ours) made it a moment ago: it is there and ours.
    if (Status made = target.makeBucket(bucket, region);
        !made && made.error().code != "BucketAlreadyOwnedByYou") {
      return made;
    }
    printLine("Bucket " + bucket + " has been added on remote server");  // fixed text: keep as is
  }
  return ok();
}

}  // namespace

Status KnownBuckets::ensure(store::Client& target, const std::string& bucket,
                            const std::string& region) {
  if (contains(bucket)) {
    return ok();
  }
  os::MutexLock testing(testing_);
  if (contains(bucket)) {
    return ok();  // another object's test made it known meanwhile
  }
  if (Status ready = testAndMakeBucket(target, bucket, region); !ready) {
    return ready;
  }
  os::MutexLock lock(mutex_);
  names_.insert(bucket);
  return ok();
}

void KnownBuckets::forget(const std::string& bucket) {
  os::MutexLock lock(mutex_);
  names_.erase(bucket);
}

bool KnownBuckets::contains(const std::string& bucket) {
  os::MutexLock lock(mutex_);
  return names_.contains(bucket);
}
