// The buckets known to exist on the target store, so that each is tested (and made when missing)
// once rather than for every object.
#pragma once

#include <set>
#include <string>

#include "os/mutex.h"
#include "result/result.h"

namespace store {
class Client;
}  // namespace store

// Safe to share between threads.
class KnownBuckets {
 public:
  // Unless the bucket is known, tests it on `target` and, when it is missing, makes it in
  // `region`, printing "Bucket B is not exists on remote server, creating..." before and "Bucket
  // B has been added on remote server" after; the bucket is known once that succeeded. A creation
  // refused with BucketAlreadyOwnedByYou (another instance made it in between) succeeded: the
  // bucket is there and ours (BucketAlreadyExists, another owner's, stays a failure). One
  // bucket test runs at a time, so objects in flight to a new bucket test and make it once.
  Status ensure(store::Client& target, const std::string& bucket, const std::string& region);

  // Forgets the bucket: the next ensure() tests it again.
  void forget(const std::string& bucket);

 private:
  bool contains(const std::string& bucket);

  os::Mutex testing_;  // held while a bucket is tested; taken before mutex_
  os::Mutex mutex_;
  std::set<std::string> names_ GUARDED_BY(mutex_);
};
