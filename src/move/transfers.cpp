#include "move/transfers.h"

#include <chrono>
#include <utility>

#include "output/output.h"

namespace {

// How often a hand() that waits for a worker looks at the stop request, which does not wake it.
constexpr std::chrono::milliseconds kStopCheck{100};

// Runs the task for the object on the transfer; beside others, the lines it prints tell which
// object they are about.
Status run(const TransferPool::Task& task, const Transfer& transfer, const std::string& bucket,
           const std::string& key) {
  if (!transfer.besideOthers) {
    return task(transfer);
  }
  const ObjectLines lines(bucket, key);
  return task(transfer);
}

}  // namespace

std::vector<Transfer> makeTransfers(const std::vector<TransferClients>& clients, RecipientKey& key,
                                    const std::string& region) {
  const bool severalInFlight = clients.size() > 1;
  std::vector<Transfer> transfers;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    std::string scratchFile(kScratchFile);
    if (severalInFlight) {
      scratchFile += "." + std::to_string(k + 1);
    }
    transfers.push_back(Transfer{clients[k].local, clients[k].target, key, region,
                                 std::move(scratchFile), severalInFlight});
  }
  return transfers;
}

TransferPool::TransferPool(std::vector<Transfer> transfers, const os::Cancellation& stop,
                           std::function<void()> onFailure)
    : transfers_(std::move(transfers)), stop_(stop), onFailure_(std::move(onFailure)) {
  if (transfers_.size() > 1) {
    for (const Transfer& transfer : transfers_) {
      workers_.emplace_back([this, &transfer] { work(transfer); });
    }
  }
}

TransferPool::~TransferPool() {
  {
    os::MutexLock lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  workers_.clear();  // joins each worker once it has finished what it took
}

Status TransferPool::hand(const std::string& bucket, const std::string& key, Task task) {
  if (workers_.empty()) {
    return run(task, transfers_.front(), bucket, key);
  }
  const std::string name = nameOf(bucket, key);
  os::MutexLock lock(mutex_);
  const auto free = [&]() REQUIRES(mutex_) {
    return inHand_.size() < workers_.size() && !inHand_.contains(name);
  };
  while (!failure_ && !stop_.cancelled() && !free()) {
    lock.waitFor(changed_, kStopCheck);
  }
  if (failure_) {
    return std::unexpected(*failure_);
  }
  if (stop_.cancelled()) {
    return ok();
  }
  inHand_.insert(name);
  waiting_.push_back(Job{bucket, key, std::move(task)});
  lock.unlock();
  changed_.notify_all();
  return ok();
}

Status TransferPool::drain() {
  os::MutexLock lock(mutex_);
  lock.wait(changed_, [&]() REQUIRES(mutex_) { return inHand_.empty(); });
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return ok();
}

std::string TransferPool::nameOf(const std::string& bucket, const std::string& key) {
  return bucket + "/" + key;  // a bucket name holds no "/", so the name is the object's alone
}

void TransferPool::work(const Transfer& transfer) {
  for (;;) {
    os::MutexLock lock(mutex_);
    lock.wait(changed_, [&]() REQUIRES(mutex_) { return !waiting_.empty() || ending_; });
    if (waiting_.empty()) {
      return;
    }
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    finished(job, run(job.task, transfer, job.bucket, job.key));
  }
}

void TransferPool::finished(const Job& job, Status status) {
  bool firstFailure = false;
  {
    os::MutexLock lock(mutex_);
    inHand_.erase(nameOf(job.bucket, job.key));
    if (!status && !failure_) {
      Error tagged = status.error();
      tagged.message = objectTag(job.bucket, job.key) + tagged.message;
      failure_ = std::move(tagged);
      firstFailure = true;
    }
  }
  changed_.notify_all();
  if (firstFailure && onFailure_) {
    onFailure_();
  }
}
