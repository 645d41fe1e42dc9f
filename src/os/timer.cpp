#include "os/timer.h"

#include <random>
#include <thread>

namespace os {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration systemUniform(Clock::duration max) {
  if (max <= Clock::duration::zero()) {
    return Clock::duration::zero();
  }
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<Clock::rep> ticks(0, max.count());
  return Clock::duration(ticks(engine));
}

}  // namespace

Timer Timer::system(const Cancellation* cancellation) {
  auto sleep = [cancellation](Clock::duration pause) {
    if (cancellation != nullptr) {
      static_cast<void>(cancellation->sleepFor(pause));  // a cancelled sleep just ends early
    } else {
      std::this_thread::sleep_for(pause);
    }
  };
  return Timer{[] { return Clock::now(); }, sleep, systemUniform};
}

}  // namespace os
