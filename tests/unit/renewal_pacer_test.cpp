#include "events/listen/renewal_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace events {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A clock that moves only when slept on or advanced; the random wait is always its maximum.
struct FakeTime {
  Clock::time_point now{};
  std::vector<Clock::duration> sleeps;
  std::vector<Clock::duration> bounds;

  os::Timer timer() {
    return os::Timer{[this] { return now; },
                     [this](Clock::duration d) {
                       sleeps.push_back(d);
                       now += d;
                     },
                     [this](Clock::duration max) {
                       bounds.push_back(max);
                       return max;
                     }};
  }
};

TEST(RenewalPacer, FirstAtOnceThenWaitsGrowToThirtySecondsAndNeverStartOver) {
  FakeTime time;
  RenewalPacer pacer(time.timer());
  for (int i = 0; i < 8; ++i) {
    pacer.take();
  }
  const std::vector<Clock::duration> expected = {seconds(2),  seconds(4),  seconds(8), seconds(16),
                                                 seconds(30), seconds(30), seconds(30)};
  EXPECT_EQ(time.sleeps, expected);
  ASSERT_EQ(time.bounds.size(), 8u);
  EXPECT_EQ(time.bounds.front(), seconds(2));
}

TEST(RenewalPacer, WaitRunsWhileTheStreamIsOpen) {
  FakeTime time;
  RenewalPacer pacer(time.timer());
  pacer.take();
  time.now += seconds(1);  // the stream lasted one of the two seconds
  pacer.take();
  time.now += seconds(10);  // longer than the four-second wait: renewed at once
  pacer.take();
  const std::vector<Clock::duration> expected = {seconds(1)};
  EXPECT_EQ(time.sleeps, expected);
}

}  // namespace
}  // namespace events
