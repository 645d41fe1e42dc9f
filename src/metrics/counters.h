// What the service has done so far, counted where each object's outcome is settled; the service
// manager's status text and the metrics endpoint read the same numbers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/mutex.h"

namespace metrics {

// An object in hand: its name "BUCKET/KEY", its size as its event or HEAD gave it, where known,
// and the bytes of it read so far (fed to gpg).
struct ObjectInHand {
  std::string name;
  std::optional<std::uint64_t> size;
  std::uint64_t read = 0;
};

struct Snapshot {
  std::uint64_t objectsMoved = 0;
  std::uint64_t bytesUploaded = 0;
  // Failures to move an object, by what they concern ("upload", "object", "bucket", "service").
  std::map<std::string, std::uint64_t> failures;
  // Objects left as they are, by reason ("already_encrypted", "gone", "kept").
  std::map<std::string, std::uint64_t> skipped;
  std::map<std::string, std::uint64_t> retries;  // by store: "local", "target"
  std::map<std::string, std::uint64_t> sweeps;   // by outcome: "finished", "failed"
  std::optional<std::chrono::system_clock::time_point> lastMove;
  std::vector<ObjectInHand> inFlight;  // each object in hand, in the order begun
  bool listening = false;              // the subscription's server reports new objects
  // Until when the recipient key can encrypt, as its last check found; nullopt: no end.
  std::optional<std::chrono::system_clock::time_point> keyExpiry;

  // The failed uploads: failures["upload"].
  std::uint64_t uploadsFailed() const;
};

// Thread-safe: objects in flight count from several threads at once, retries from every
// connection's thread, and the metrics endpoint reads from its own.
class Counters {
 public:
  // An object is in hand from objectBegun() to objectEnded() with the same name; `size` where
  // known.
  void objectBegun(std::string name, std::optional<std::uint64_t> size = std::nullopt);
  void objectEnded(const std::string& name);

  // `bytes` more of the object in hand `name` were read; nothing when it is not in hand. Then
  // calls the observer of onRead(), if any, on the caller's thread.
  void objectRead(const std::string& name, std::uint64_t bytes);

  // `observer` is called after every objectRead() from now on (the status text's refresh).
  void onRead(void (*observer)());

  // An object's ciphertext is on the target and the local object is gone, now.
  void objectMoved();

  // A ciphertext of `bytes` is on the target.
  void uploaded(std::uint64_t bytes);

  // An object was not moved because of a failure of `kind`.
  void moveFailed(const std::string& kind);

  // An object was handled and left as it is, for `reason`.
  void objectSkipped(const std::string& reason);

  // A request to `store` is tried again.
  void retried(const std::string& store);

  // A sweep ended with `outcome`.
  void sweepEnded(const std::string& outcome);

  // Whether the subscription listens.
  void setListening(bool listening);

  // Until when the recipient key in use can encrypt; nullopt: no end.
  void setKeyExpiry(std::optional<std::chrono::system_clock::time_point> expiry);

  Snapshot snapshot() const;

 private:
  mutable os::Mutex mutex_;
  Snapshot state_ GUARDED_BY(mutex_);
  std::atomic<void (*)()> readObserver_ = nullptr;
};

// The counters of this process.
Counters& processCounters();

}  // namespace metrics
