// The upload of a file while its writer is still writing it: one PUT when the file ends within
// its first part, else a multipart upload whose parts go out as soon as each is complete in the
// file, a few at a time on connections of their own, and whose ranges of the file are given back
// to the file system once stored, so the file takes little more disk than the parts in flight.
// The parts are cut and hashed on a thread of the upload's own, which reads back what the writer
// wrote, so the writer never waits for a checksum.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/cancellation.h"
#include "os/mutex.h"
#include "result/result.h"
#include "store/client.h"
#include "store/part_scheduler.h"
#include "store/parts.h"

namespace store {

// The most parts of one upload in flight at a time, each on a connection of its own.
inline constexpr std::size_t kPartsInFlight = 4;

// Threads: written() belongs to the writer's thread, finish() and the destructor to the thread
// that owns the upload, called after the writer's last written(); the parts are hashed and go out
// on threads of the upload's own. failed(), failure(), holeFailure() and uploaded() may be called
// from any thread.
class GrowingUpload {
 public:
  // The upload of the file open at `fd` as `key` in `bucket` through `client`: `fd` is read with
  // pread, so the writer's file offset never moves, and must be open for writing, as holes are
  // punched in it. `expectedSize`, where known, is about what the file will hold: its parts are
  // then planned to shrink toward it (PartSchedule). Sends nothing until the file grows past its
  // first part.
  GrowingUpload(Client& client, std::string bucket, std::string key, int fd, UploadOptions options,
                std::optional<std::uint64_t> expectedSize = std::nullopt);

  // Cuts the parts in flight and, when a multipart upload was initiated and not completed, aborts
  // it (at most one abort: abortUploadInProgress may have sent it already). Waits for the
  // upload's threads.
  ~GrowingUpload();

  GrowingUpload(const GrowingUpload&) = delete;
  GrowingUpload& operator=(const GrowingUpload&) = delete;

  // The writer wrote the file's next `count` bytes into it. Each part they complete goes
  // out once hashed (the first one initiates the multipart upload). Returns at once while a
  // connection is free for the part being written; else, once the file holds a complete part
  // beyond those in flight and those a free connection will take, waits until one is taken, so
  // the file holds at most kPartsInFlight + 1 parts and the bytes of one call beyond them. Fails
  // once the upload has failed, with its failure: a part refused after its retries, a file grown
  // beyond kMaxObjectSize ("Your proposed upload size exceeds the maximum allowed object size.").
  Status written(std::size_t count);

  // The writer ended and the file is whole: a file that never grew past its first part (or any
  // file, where the store offers no multipart uploads) goes up in one PUT; else its last part
  // goes out and, once every part is stored, the completion listing them all. `mayComplete`, when
  // given, is asked right before that PUT or completion is sent: its error is returned and nothing
  // is sent (the destructor aborts the upload). Returns the bytes uploaded.
  Result<std::uint64_t> finish(const std::function<Status()>& mayComplete = {});

  // Raised once the upload has failed (the writer's work is then in vain) or its client gives up.
  const os::Cancellation& failed() const { return cut_; }

  // Why the upload failed, once it has.
  std::optional<Error> failure() const;

  // Why the stored parts could not be given back to the file system, when they could not (the
  // first failure; no more holes are tried after it): the file then keeps its whole size.
  std::optional<Error> holeFailure() const;

  // The bytes the writer has written so far.
  std::uint64_t writtenSoFar() const;

 private:
  enum class Step { initiate, send, leave };

  void hash();
  Status hashUpTo(std::uint64_t& hashed, std::uint64_t end);
  bool writerMustWait() const REQUIRES(mutex_);
  void work();
  Step nextStep(os::MutexLock& lock, std::optional<PartJob>& job) REQUIRES(mutex_);
  void sendPart(Connection& connection, const PartJob& job);
  void failWith(Error error);
  void giveBack(PartRange range);
  void queue(HashedPart part);

  Client& client_;
  const std::string bucket_;
  const std::string key_;
  const int fd_;
  const UploadOptions options_;
  const bool multipart_;  // the store offers multipart uploads
  const PartSchedule schedule_;

  PartHasher hasher_;  // the hashing thread's; finish()'s when that never started

  mutable os::Mutex mutex_;
  std::condition_variable changed_;                    // signalled whenever a guarded field changed
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;       // the writer's bytes so far
  bool writerEnded_ GUARDED_BY(mutex_) = false;        // finish() was called
  std::optional<HashedPart> last_ GUARDED_BY(mutex_);  // the last part, once hashed
  bool partsCut_ GUARDED_BY(mutex_) = false;           // a part before the last was cut
  PartScheduler scheduler_ GUARDED_BY(mutex_);
  std::optional<MultipartUpload> upload_ GUARDED_BY(mutex_);  // once initiated
  bool initiating_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;  // the last part is queued
  std::optional<Error> failure_ GUARDED_BY(mutex_);
  std::optional<Error> holeFailure_ GUARDED_BY(mutex_);

  os::Cancellation cut_;  // cuts every part in flight; raised by a failure or the client's giveUp
  std::optional<os::CancellationWatch> giveUpWatch_;
  std::jthread hashing_;               // started with the first written(); the owner joins it
  std::vector<std::jthread> senders_;  // started with the first part by the hashing thread
};

}  // namespace store
