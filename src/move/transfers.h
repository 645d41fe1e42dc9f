// The objects in flight: what each is moved with (a Transfer), and the pool that hands each
// object to a transfer, at most one transfer per object at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/cancellation.h"
#include "os/mutex.h"
#include "result/result.h"

class RecipientKey;
namespace store {
class Client;
}  // namespace store

// What one object is moved with; none of it is in use for another object at the same time.
struct Transfer {
  store::Client& local;     // reads the object and removes it
  store::Client& target;    // tests and makes the bucket, receives the ciphertext
  RecipientKey& key;        // the recipient key gpg encrypts for, shared by every transfer
  std::string region;       // the region a missing target bucket is made in
  std::string scratchFile;  // holds the ciphertext between gpg and the upload
  // Other objects are in flight at the same time, each on a transfer of its own: the lines of
  // this one's object begin with the object's tag (ObjectLines), and its gpg runs leave the
  // shared gpg home's random seed file alone.
  bool besideOthers = false;
};

// The clients one transfer moves its objects with.
struct TransferClients {
  store::Client& local;
  store::Client& target;
};

// The scratch file of a transfer, in the working directory: "_tmp_out" when objects are moved
// one at a time; with several in flight, transfer K (from 1) has "_tmp_out.K". Start-up removes
// those an earlier run left (scratch_files.h).
inline constexpr std::string_view kScratchFile = "_tmp_out";  // fixed text: keep as is

// One transfer for each of `clients` (at least one), as many as objects may be in flight, each
// encrypting for `key` and making missing buckets in `region`. Alone, it has kScratchFile; with
// others, the K-th has "_tmp_out.K" and is beside the others.
std::vector<Transfer> makeTransfers(const std::vector<TransferClients>& clients, RecipientKey& key,
                                    const std::string& region);

// Threads: hand() and drain() belong to one thread, the loop's. With one transfer the tasks run
// there too; with several, each transfer has a worker thread of its own.
class TransferPool {
 public:
  // What is done with one object; runs on the worker that took it, its lines tagged with the
  // object (ObjectLines) when the transfer is beside others. An error ends the service.
  using Task = std::function<Status(const Transfer&)>;

  // With one transfer, every task runs on the calling thread, one at a time. With several (from
  // makeTransfers, each beside the others), each has a worker thread; the first task to fail calls
  // `onFailure` on its worker's thread, once, so that the loop stops waiting for more objects. Once
  // `stop` is cancelled (a stop request), no object waiting for a worker is handed any more.
  TransferPool(std::vector<Transfer> transfers, const os::Cancellation& stop,
               std::function<void()> onFailure);

  // Lets every object in hand finish, then ends the workers.
  ~TransferPool();

  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Hands the object (bucket, key) to a worker. With one transfer the task runs now and its
  // status is returned. With several, waits while every worker is busy or the same object is in
  // hand, then returns at once; after a task has failed, no object is handed any more and that
  // failure, its text tagged with its object, is returned. When a stop request comes first, the
  // object is not handed (it stays local, like the events not yet taken) and hand() succeeds.
  Status hand(const std::string& bucket, const std::string& key, Task task);

  // Waits until no object is in hand. Returns the first failure of a task, if any.
  Status drain();

 private:
  struct Job {
    std::string bucket;
    std::string key;
    Task task;
  };

  static std::string nameOf(const std::string& bucket, const std::string& key);
  void work(const Transfer& transfer);
  void finished(const Job& job, Status status);

  // Set at construction, then only read.
  const std::vector<Transfer> transfers_;
  const os::Cancellation& stop_;
  const std::function<void()> onFailure_;

  os::Mutex mutex_;
  std::condition_variable changed_;             // signalled whenever a guarded field changed
  std::deque<Job> waiting_ GUARDED_BY(mutex_);  // handed, not yet taken by a worker
  // "bucket/key" of each object handed and not finished.
  std::set<std::string> inHand_ GUARDED_BY(mutex_);
  std::optional<Error> failure_ GUARDED_BY(mutex_);  // the first task that failed
  bool ending_ GUARDED_BY(mutex_) = false;           // the workers end once nothing waits

  // Made by the constructor and joined by the destructor, both on the loop's thread; none with
  // one transfer.
  std::vector<std::jthread> workers_;
};
