// The road of one new object: encrypted with gpg for the recipient key, uploaded to the target
// store as KEY.gpg, then removed from the local store.
#pragma once

#include <expected>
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
  bool contains(const std::string& bucket) const;
  void add(const std::string& bucket);
  void forget(const std::string& bucket);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

// Makes sure the bucket exists on the target (unless `buckets` knows it does), streams the local
// object through gpg into the scratch file "_tmp_out", uploads it and removes the local object.
// An upload answered NoSuchBucket forgets the bucket, tests and creates it again and uploads once
// more. On any failure the local object stays, and the failure says what it concerns. The scratch
// file is removed whenever the upload was tried; after a failure before that, it may remain (the
// next object truncates it).
[[nodiscard]] MoveStatus processEncryption(const AppConfig& config, store::Client& local,
                                           store::Client& target, KnownBuckets& buckets,
                                           const std::string& bucket, const std::string& key);
