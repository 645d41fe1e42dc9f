// Compiled, never run, by the lock discipline tests (CMakeLists.txt): clang's -Wthread-safety
// passes the guarded uses below, and reports the fault that each FAULT_* macro adds.
#include <condition_variable>

#include "os/mutex.h"

class Tally {
 public:
  void add() {
    os::MutexLock lock(mutex_);
    ++count_;
    changed_.notify_all();
  }

  void awaitOne() {
    os::MutexLock lock(mutex_);
#ifdef FAULT_UNMARKED_WAIT
    lock.wait(changed_, [this] { return count_ > 0; });
#else
    lock.wait(changed_, [this]() REQUIRES(mutex_) { return count_ > 0; });
#endif
  }

  int takeAll() {
    os::MutexLock lock(mutex_);
    const int taken = count_;
    count_ = 0;
    lock.unlock();
#ifdef FAULT_WRITE_AFTER_UNLOCK
    count_ = 0;
#endif
    changed_.notify_all();
    return taken;
  }

#ifdef FAULT_UNLOCKED_READ
  int peek() const {
    return count_;
  }
#endif

 private:
  mutable os::Mutex mutex_;
  std::condition_variable changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

int main() {
  Tally tally;
  tally.add();
  tally.awaitOne();
  return tally.takeAll() == 1 ? 0 : 1;
}
