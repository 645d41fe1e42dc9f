/*
 * Uploads a file that is still growing by passing its bytes through a chain of threads. The writer
 * reports progress with written(), one hashing thread reads those bytes back and cuts them into
 * parts, and up to kPartsInFlight sender threads take the parts from the scheduler and send them.
 * finish() hands over the last part and completes the upload, or sends the whole file in one
 * request. The threads share their state under mutex_ and wait on changed_, so a change that could
 * end a wait is followed by a notify. A set failure_ ends every loop.
 */
#include "store/growing_upload.h"

#include <string_view>
#include <utility>

#include "os/file.h"

namespace store {

GrowingUpload::GrowingUpload(Client& client, std::string bucket, std::string key, int fd,
                             UploadOptions options, std::optional<std::uint64_t> expectedSize)
    : client_(client),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      fd_(fd),
      options_(std::move(options)),
      multipart_(client.offersMultipartUploads()),
      schedule_(expectedSize),
      hasher_(schedule_) {
  if (const os::Cancellation* giveUp = client_.giveUp()) {
    giveUpWatch_.emplace(*giveUp, [this] { failWith(Error{"the transfer was given up"}); });
  }
}

// The order matters: the failure is set under the lock before the notify, so no thread can check
// its condition, miss the change and sleep on.
GrowingUpload::~GrowingUpload() {
  {
    os::MutexLock lock(mutex_);
    if (!failure_) {
      failure_ = Error{"the upload was given up"};  // ends the threads: nobody waits for them
    }
  }
  cut_.cancel();
  changed_.notify_all();
  if (hashing_.joinable()) {
    hashing_.join();  // the senders are its: none starts after it ended
  }
  // Destroying the threads joins them. Only after that is upload_ read, since a sender may still
  // have been storing a newly initiated upload.
  senders_.clear();
  std::optional<MultipartUpload> initiated;
  {
    os::MutexLock lock(mutex_);
    initiated = upload_;
  }
  if (initiated) {
    client_.abortUpload(*initiated);  // sends nothing once the upload was completed
  }
}

Status GrowingUpload::written(std::size_t count) {
  os::MutexLock lock(mutex_);
  if (written_ + count > kMaxObjectSize) {
    // failWith takes mutex_ itself, so the lock is released around it. Afterwards failure_ is set,
    // by this call or an earlier one, and the check below returns before written_ grows.
    lock.unlock();
    failWith(Error{"Your proposed upload size exceeds the maximum allowed object size."});
    lock.lock();
  }
  if (failure_) {
    return std::unexpected(*failure_);
  }
  if (!hashing_.joinable()) {
    hashing_ = std::jthread([this] { hash(); });
  }
  written_ += count;
  changed_.notify_all();
  lock.wait(changed_, [&]() REQUIRES(mutex_) { return failure_ || !writerMustWait(); });
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return ok();
}

bool GrowingUpload::writerMustWait() const {
  if (!multipart_) {
    return false;  // the file goes up whole at the end
  }
  // The parts from the first not yet taken on: as many as connections are free go out as soon
  // as they are hashed, and the one after them is the part being written.
  const std::size_t free = kPartsInFlight - scheduler_.inFlight();
  // With nothing taken and nothing in flight, free is 4 and the writer may fill the fifth part.
  // With four taken and all four in flight, free is 0 and the limit is still the fifth; once one
  // of them is stored, it moves to the sixth. The subtraction can't wrap, as each of the
  // kPartsInFlight senders holds one part at most.
  return written_ > schedule_.part(scheduler_.taken() + free).end();
}

void GrowingUpload::hash() {
  std::uint64_t hashed = 0;
  os::MutexLock lock(mutex_);
  for (;;) {
    lock.wait(changed_,
              [&]() REQUIRES(mutex_) { return failure_ || written_ > hashed || writerEnded_; });
    if (failure_) {
      return;
    }
    // Both values are taken under one lock: when ended is true, end is the final length. If the
    // writer ends during the read below, the next round sees it and finishes then.
    const std::uint64_t end = written_;
    const bool ended = writerEnded_;
    lock.unlock();
    Status read = hashUpTo(hashed, end);
    if (!read) {
      failWith(Error{"read back the file to upload: " + read.error().message});
      lock.lock();
      return;
    }
    lock.lock();
    if (ended) {
      last_ = hasher_.finish();
      changed_.notify_all();
      return;
    }
  }
}

Status GrowingUpload::hashUpTo(std::uint64_t& hashed, std::uint64_t end) {
  Status read = os::readRegion(fd_, hashed, end - hashed, [&](std::string_view bytes) {
    for (HashedPart& part : hasher_.update(bytes)) {
      queue(std::move(part));
    }
    return ok();
  });
  hashed = hasher_.size();
  return read;
}

void GrowingUpload::queue(HashedPart part) {
  os::MutexLock lock(mutex_);
  partsCut_ = true;
  if (!multipart_ || failure_) {
    return;  // the file goes up whole at the end, or not at all
  }
  // Only the hashing thread adds senders, so they are started once, with the first part cut. They
  // block on mutex_ until this method returns.
  if (senders_.empty()) {
    for (std::size_t k = 0; k < kPartsInFlight; ++k) {
      senders_.emplace_back([this] { work(); });
    }
  }
  scheduler_.ready(std::move(part));
  changed_.notify_all();
}

Result<std::uint64_t> GrowingUpload::finish(const std::function<Status()>& mayComplete) {
  std::optional<HashedPart> last;
  bool partsCut = false;
  {
    os::MutexLock lock(mutex_);
    writerEnded_ = true;
    changed_.notify_all();
    if (hashing_.joinable()) {
      lock.wait(changed_, [&]() REQUIRES(mutex_) { return failure_ || last_; });
    }
    if (failure_) {
      return std::unexpected(*failure_);
    }
    last = std::move(last_);
    partsCut = partsCut_;
  }
  if (!last) {
    last = hasher_.finish();  // nothing was written: the hashing thread never started
  }
  if (!partsCut || !multipart_) {
    // A file that never went beyond its first part, or any file where the store offers no
    // multipart upload: one PUT, whose checksum is read from the file unless it is that part's.
    std::string sha256 = last->range.offset == 0 ? std::move(last->sha256) : std::string();
    if (Status may = mayComplete ? mayComplete() : ok(); !may) {
      return std::unexpected(may.error());
    }
    return client_.uploadFromFile(bucket_, key_, fd_, options_, std::move(sha256));
  }
  std::optional<MultipartUpload> upload;
  std::vector<std::pair<int, std::string>> parts;
  {
    os::MutexLock lock(mutex_);
    // Queued under the same lock that sets ended_, so no sender can see the end and leave while
    // the last part is still missing.
    scheduler_.ready(std::move(*last));
    ended_ = true;
    changed_.notify_all();
    lock.wait(changed_,
              [&]() REQUIRES(mutex_) { return failure_ || (upload_ && scheduler_.allStored()); });
    if (failure_) {
      return std::unexpected(*failure_);
    }
    upload = upload_;
    parts = scheduler_.storedParts();
  }
  // Called without mutex_, so the callback may use methods that lock it, such as writtenSoFar().
  if (Status may = mayComplete ? mayComplete() : ok(); !may) {
    return std::unexpected(may.error());
  }
  if (Status completed = client_.completeUpload(*upload, parts); !completed) {
    return std::unexpected(completed.error());
  }
  // The hashing thread no longer touches hasher_ once it has set last_, so this read needs no
  // lock.
  return hasher_.size();
}

std::optional<Error> GrowingUpload::failure() const {
  os::MutexLock lock(mutex_);
  return failure_;
}

std::optional<Error> GrowingUpload::holeFailure() const {
  os::MutexLock lock(mutex_);
  return holeFailure_;
}

std::uint64_t GrowingUpload::writtenSoFar() const {
  os::MutexLock lock(mutex_);
  return written_;
}

void GrowingUpload::work() {
  Connection connection(client_.transport(), &cut_);
  std::optional<PartJob> job;
  os::MutexLock lock(mutex_);
  for (;;) {
    switch (nextStep(lock, job)) {
      case Step::leave:
        return;
      case Step::initiate: {
        lock.unlock();
        Result<MultipartUpload> initiated =
            client_.initiateUpload(connection, bucket_, key_, options_);
        lock.lock();
        initiating_ = false;
        if (!initiated) {
          lock.unlock();
          failWith(initiated.error());
          lock.lock();
        } else {
          upload_ = std::move(*initiated);
        }
        changed_.notify_all();
        break;
      }
      case Step::send:
        lock.unlock();
        sendPart(connection, *job);
        lock.lock();
        break;
    }
  }
}

// Called and left with the lock held. One sender initiates the upload while the others wait for
// upload_, even if parts are already queued. Failure is tested first, so parts still waiting are
// then dropped.
GrowingUpload::Step GrowingUpload::nextStep(os::MutexLock& lock, std::optional<PartJob>& job) {
  for (;;) {
    if (failure_ || (ended_ && upload_ && !scheduler_.waiting())) {
      return Step::leave;
    }
    if (!upload_ && !initiating_) {
      initiating_ = true;
      return Step::initiate;
    }
    if (upload_ && scheduler_.waiting()) {
      job = scheduler_.take();
      changed_.notify_all();  // the writer waits for the part to be taken
      return Step::send;
    }
    lock.wait(changed_);
  }
}

void GrowingUpload::sendPart(Connection& connection, const PartJob& job) {
  MultipartUpload upload;
  {
    os::MutexLock lock(mutex_);
    upload = *upload_;
  }
  Result<std::string> eTag =
      client_.uploadPart(connection, upload, job.number, fd_, job.part.range, job.part.sha256);
  if (!eTag) {
    failWith(eTag.error());
    return;
  }
  PartRange stored;
  {
    os::MutexLock lock(mutex_);
    stored = scheduler_.stored(job.number, std::move(*eTag));
  }
  // Notified before the hole is punched: the writer and finish() need only the part's new state,
  // not the freed disk space.
  changed_.notify_all();
  giveBack(stored);
}

// A failure here doesn't fail the upload; it is recorded, and later calls return early.
void GrowingUpload::giveBack(PartRange range) {
  {
    os::MutexLock lock(mutex_);
    if (holeFailure_) {
      return;
    }
  }
  if (Status punched = os::punchHole(fd_, range.offset, range.length); !punched) {
    os::MutexLock lock(mutex_);
    holeFailure_ = punched.error();
  }
}

// Must be called without mutex_ held. The first error stays: when one refused part cancels the
// other three, the errors they return find failure_ set and are ignored.
void GrowingUpload::failWith(Error error) {
  {
    os::MutexLock lock(mutex_);
    if (failure_) {
      return;
    }
    failure_ = std::move(error);
  }
  cut_.cancel();
  changed_.notify_all();
}

}  // namespace store
