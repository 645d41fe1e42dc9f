#include "store/growing_upload.h"

#include <utility>

#include "os/file.h"

namespace store {

GrowingUpload::GrowingUpload(Client& client, std::string bucket, std::string key, int fd,
                             UploadOptions options)
    : client_(client),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      fd_(fd),
      options_(std::move(options)),
      multipart_(client.offersMultipartUploads()) {
  if (const os::Cancellation* giveUp = client_.giveUp()) {
    giveUpWatch_.emplace(*giveUp, [this] { failWith(Error{"the transfer was given up"}); });
  }
}

GrowingUpload::~GrowingUpload() {
  std::optional<MultipartUpload> initiated;
  {
    os::MutexLock lock(mutex_);
    if (!failure_) {
      failure_ = Error{"the upload was given up"};  // ends the threads: nobody waits for them
    }
    initiated = upload_;
  }
  cut_.cancel();
  changed_.notify_all();
  threads_.clear();
  if (initiated) {
    client_.abortUpload(*initiated);  // sends nothing once the upload was completed
  }
}

Status GrowingUpload::written(std::string_view bytes) {
  if (hasher_.size() + bytes.size() > kMaxObjectSize) {
    failWith(Error{"Your proposed upload size exceeds the maximum allowed object size."});
  }
  std::vector<HashedPart> completed = hasher_.update(bytes);
  if (multipart_) {
    for (HashedPart& part : completed) {
      if (Status queued = queue(std::move(part)); !queued) {
        return queued;
      }
    }
  }
  os::MutexLock lock(mutex_);
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return ok();
}

Status GrowingUpload::queue(HashedPart part) {
  if (threads_.empty()) {
    for (std::size_t k = 0; k < kPartsInFlight; ++k) {
      threads_.emplace_back([this] { work(); });
    }
  }
  os::MutexLock lock(mutex_);
  scheduler_.ready(std::move(part));
  changed_.notify_all();
  lock.wait(changed_, [&]() REQUIRES(mutex_) { return failure_ || !scheduler_.waiting(); });
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return ok();
}

Result<std::uint64_t> GrowingUpload::finish(const std::function<Status()>& mayComplete) {
  HashedPart last = hasher_.finish();
  if (threads_.empty()) {
    {
      os::MutexLock lock(mutex_);
      if (failure_) {
        return std::unexpected(*failure_);
      }
    }
    // A file that went on beyond the first part where the store offers no multipart upload: its
    // checksum is read from the file.
    std::string sha256 = last.range.offset == 0 ? std::move(last.sha256) : std::string();
    if (Status may = mayComplete ? mayComplete() : ok(); !may) {
      return std::unexpected(may.error());
    }
    return client_.uploadFromFile(bucket_, key_, fd_, options_, std::move(sha256));
  }
  std::optional<MultipartUpload> upload;
  std::vector<std::pair<int, std::string>> parts;
  {
    os::MutexLock lock(mutex_);
    scheduler_.ready(std::move(last));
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
  if (Status may = mayComplete ? mayComplete() : ok(); !may) {
    return std::unexpected(may.error());
  }
  if (Status completed = client_.completeUpload(*upload, parts); !completed) {
    return std::unexpected(completed.error());
  }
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
  changed_.notify_all();
  giveBack(stored);
}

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
