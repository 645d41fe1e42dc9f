// A mutex and its lock that clang's -Wthread-safety can follow: a field marked GUARDED_BY(m) is
// read or written only while `m` is held, and a function marked REQUIRES(m) (a wait's predicate
// too) is called only while it is held. Other compilers read the marks as nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SEALRELAY_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define SEALRELAY_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) SEALRELAY_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY SEALRELAY_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) SEALRELAY_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) SEALRELAY_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SEALRELAY_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SEALRELAY_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace os {

// A std::mutex that the analysis knows as a capability; it is taken only through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` from its making to its end, as std::unique_lock does; unlock() and lock() let it
// go and take it again in between. A wait on a condition variable lets the mutex go while it
// waits and holds it again when it returns, so what the caller tests after it is guarded.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Waits until `changed` is notified; it may also return without a notification.
  void wait(std::condition_variable& changed) { changed.wait(lock_); }

  // Waits on `changed` until `done()` is true. `done` reads guarded fields, so it is a lambda
  // marked REQUIRES(the mutex): it is called only while the mutex is held.
  template <class Predicate>
  void wait(std::condition_variable& changed, Predicate done) {
    changed.wait(lock_, done);
  }

  // As wait(), for at most `pause`; timeout when the pause ran out.
  template <class Rep, class Period>
  std::cv_status waitFor(std::condition_variable& changed,
                         std::chrono::duration<Rep, Period> pause) {
    return changed.wait_for(lock_, pause);
  }

  // As wait(changed, done), for at most `pause`: what `done()` answers at the end.
  template <class Rep, class Period, class Predicate>
  bool waitFor(std::condition_variable& changed, std::chrono::duration<Rep, Period> pause,
               Predicate done) {
    return changed.wait_for(lock_, pause, done);
  }

  // As wait(changed, done), until `deadline` at the latest: what `done()` answers at the end.
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable& changed,
                 std::chrono::time_point<Clock, Duration> deadline, Predicate done) {
    return changed.wait_until(lock_, deadline, done);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace os
