// The objects in flight: each handed to a worker with a Transfer of its own, at most one worker
// per object at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encryption.h"
#include "os/cancellation.h"
#include "result.h"

// Threads: hand() and drain() belong to one thread, the loop's. With one transfer the tasks run
// there too; with several, each transfer has a worker thread of its own. The fields below the
// transfers are guarded by mutex_.
class TransferPool {
 public:
  // What is done with one object; runs on the worker that took it, its lines tagged with the
  // object (ObjectLines). An error ends the service.
  using Task = std::function<Status(const Transfer&)>;

  // With one transfer, every task runs on the calling thread, one at a time. With several, each
  // has a worker thread; the first task to fail calls `onFailure` on its worker's thread, once,
  // so that the loop stops waiting for more objects. Once `stop` is cancelled (a stop request),
  // no object waiting for a worker is handed any more.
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
  [[nodiscard]] Status hand(const std::string& bucket, const std::string& key, Task task);

  // Waits until no object is in hand. Returns the first failure of a task, if any.
  [[nodiscard]] Status drain();

 private:
  struct Job {
    std::string bucket;
    std::string key;
    Task task;
  };

  static std::string nameOf(const std::string& bucket, const std::string& key);
  void work(const Transfer& transfer);
  void finished(const Job& job, Status status);

  std::vector<Transfer> transfers_;
  const os::Cancellation& stop_;
  std::function<void()> onFailure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> waiting_;       // handed, not yet taken by a worker
  std::set<std::string> inHand_;  // "bucket/key" of every object handed and not finished
  std::optional<Error> failure_;  // the first task that failed
  bool ending_ = false;           // the workers end once nothing waits
  std::vector<std::jthread> workers_;
};
