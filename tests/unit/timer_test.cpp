#include "os/timer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "os/cancellation.h"

namespace os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SystemTimer, UniformCoversTheClosedRange) {
  const os::Timer timer = os::Timer::system();
  EXPECT_EQ(timer.uniform(Clock::duration::zero()), Clock::duration::zero());
  const Clock::duration max(5);
  std::set<Clock::rep> seen;
  for (int i = 0; i < 2000; ++i) {
    const Clock::duration drawn = timer.uniform(max);
    ASSERT_GE(drawn, Clock::duration::zero());
    ASSERT_LE(drawn, max);
    seen.insert(drawn.count());
  }
  EXPECT_EQ(seen.size(), 6u);
}

// A sleep that watches a cancellation ends when it is cancelled, however long it was to last, and
// a cancelled one does not sleep at all.
TEST(SystemTimer, SleepEndsOnCancel) {
  Cancellation cancellation;
  const Timer timer = Timer::system(&cancellation);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancellation.cancel();
  });
  timer.sleepFor(24h);
  canceller.join();
  EXPECT_TRUE(cancellation.cancelled());
  EXPECT_FALSE(cancellation.sleepFor(24h));
  timer.sleepFor(24h);
}

}  // namespace
}  // namespace os
