// The road of one new object: encrypted with gpg for the recipient key, uploaded to the target
// store as KEY.gpg, then removed from the local store.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "result.h"
#include "settings.h"
#include "store/client.h"

// The user metadata header that marks an object as encrypted: every upload carries it, and an
// object whose metadata holds it (this exact spelling, any value) is not encrypted again.
inline constexpr std::string_view kEncryptedMark = "X-Amz-Meta-Gpg";

// The scratch file that holds an object's ciphertext between gpg and the upload, in the working
// directory; with several objects in flight, each worker K has "_tmp_out.K".
inline constexpr std::string_view kScratchFile = "_tmp_out";

// What one object is moved with: a client of each store and a scratch file, none of them in use
// for another object at the same time.
struct Transfer {
  store::Client& local;
  store::Client& target;
  std::string scratchFile;
  // Other objects may be encrypted at the same time, by gpg runs that share one gpg home. gpg is
  // then told to leave the home's random seed file alone: each run would otherwise wait for the
  // others' lock on it, up to about 1.5 s. The seed only saves gathering entropy at start.
  bool besideOthers = false;
};

// What a failure to move one object concerns; the caller decides how far it reaches.
enum class Concern {
  upload,   // the upload failed: the object stays local, nothing else is wrong
  object,   // the object could not be read or removed
  gone,     // the object was no longer on the local store when its read began
  bucket,   // the target bucket could not be tested or created
  service,  // the service's own means failed (gpg, the scratch file): no object can be moved
};

struct MoveFailure {
  Concern concern;
  Error error;
};

// What became of an object that was handled without a failure. `kept` comes first, so a
// value-initialised outcome never claims a move.
enum class Outcome {
  kept,   // it stays local: already encrypted, its upload failed, or it was not removed
  moved,  // its ciphertext is on the target and the object is not local any more
};

using MoveStatus = std::expected<Outcome, MoveFailure>;

// The buckets known to exist on the target store, so that each is tested (and created when
// missing) once rather than for every object. Safe to share between threads.
class KnownBuckets {
 public:
  // Runs `testAndMake` unless the bucket is known, and knows it once that succeeded. One bucket
  // test runs at a time, so objects in flight to a new bucket test and create it once.
  Status ensure(const std::string& bucket, const std::function<Status()>& testAndMake);

  // Forgets the bucket: the next ensure() tests it again.
  void forget(const std::string& bucket);

 private:
  bool contains(const std::string& bucket);

  std::mutex testing_;  // held while a bucket is tested; taken before mutex_
  std::mutex mutex_;
  std::set<std::string> names_;  // guarded by mutex_
};

// Makes sure the bucket exists on the target (unless `buckets` knows it does), streams the local
// object (its version `versionId`, when given) through gpg into the transfer's scratch file,
// uploads it and removes the local object (that version), all with the transfer's means. An upload
// answered NoSuchBucket forgets the bucket, tests and creates it again and uploads once more. On
// any failure the local object stays, and the failure says what it concerns. The scratch file is
// removed whenever the upload was tried; after a failure before that, it may remain (the next
// object of that transfer truncates it).
[[nodiscard]] MoveStatus processEncryption(const AppConfig& config, const Transfer& transfer,
                                           KnownBuckets& buckets, const std::string& bucket,
                                           const std::string& key,
                                           const store::VersionId& versionId = std::nullopt);
