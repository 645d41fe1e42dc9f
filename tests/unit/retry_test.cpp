#include "os/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Durations = std::vector<Clock::duration>;

// A clock that moves only when slept on or when an attempt says it took time.
struct FakeTimer {
  Clock::time_point clock{};
  Durations sleeps;
  Durations uniformBounds;
  int uniformDivisor = 1;  // uniform() answers max / uniformDivisor

  Timer timer() {
    return Timer{[this] { return clock; },
                 [this](Clock::duration pause) {
                   sleeps.push_back(pause);
                   clock += pause;
                 },
                 [this](Clock::duration max) {
                   uniformBounds.push_back(max);
                   return max / uniformDivisor;
                 }};
  }
};

// Attempts that answer from a script (retry once the script runs out) and take `duration` each.
class ScriptedAttempts {
 public:
  explicit ScriptedAttempts(FakeTimer& fake, std::vector<Verdict> script = {},
                            Clock::duration duration = 0s)
      : fake_(fake), script_(std::move(script)), duration_(duration) {}

  Verdict operator()() {
    starts.push_back(fake_.clock);
    fake_.clock += duration_;
    const std::size_t index = starts.size() - 1;
    return index < script_.size() ? script_[index] : Verdict::retry;
  }

  std::vector<Clock::time_point> starts;

 private:
  FakeTimer& fake_;
  std::vector<Verdict> script_;
  Clock::duration duration_;
};

const Durations kFullPauses = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s};

void run(FakeTimer& fake, ScriptedAttempts& attempts) {
  runWithRetries(fake.timer(), [&] { return attempts(); });
}

TEST(RunWithRetries, TriesTenTimesAndPausesAfterTheLastFailure) {
  FakeTimer fake;
  ScriptedAttempts attempts{fake};
  run(fake, attempts);
  EXPECT_EQ(attempts.starts.size(), static_cast<std::size_t>(kMaxAttempts));
  EXPECT_EQ(fake.uniformBounds, kFullPauses);
  EXPECT_EQ(fake.sleeps, kFullPauses);
}

// Each attempt to come is announced once, with the pause actually slept before it; the pause
// after the last attempt precedes no attempt and is not announced.
TEST(RunWithRetries, AnnouncesEachAttemptToComeWithItsPause) {
  FakeTimer fake;
  ScriptedAttempts attempts{fake, {Verdict::retry, Verdict::retry, Verdict::retry}, 3s};
  std::vector<std::pair<int, std::chrono::milliseconds>> notes;
  runWithRetries(
      fake.timer(), [&] { return attempts(); },
      [&](int next, std::chrono::milliseconds pause) { notes.emplace_back(next, pause); });
  ASSERT_EQ(notes.size(), static_cast<std::size_t>(kMaxAttempts - 1));
  // An attempt of 3 s outlasts the drawn pauses of 1 s and 2 s: the next one follows at once.
  EXPECT_EQ(notes[0], std::make_pair(2, std::chrono::milliseconds(0)));
  EXPECT_EQ(notes[1], std::make_pair(3, std::chrono::milliseconds(0)));
  EXPECT_EQ(notes[2], std::make_pair(4, std::chrono::milliseconds(1000)));
  EXPECT_EQ(notes.back(), std::make_pair(kMaxAttempts, std::chrono::milliseconds(27000)));
}

// Fewer attempts than the default (--check's few): that many, each to come announced, with the
// default's pauses as far as they go.
TEST(RunWithRetries, TakesTheNumberOfAttemptsItIsGiven) {
  for (const int count : {1, 3}) {
    FakeTimer fake;
    ScriptedAttempts attempts{fake};
    std::vector<int> announced;
    runWithRetries(
        fake.timer(), [&] { return attempts(); },
        [&](int next, std::chrono::milliseconds) { announced.push_back(next); }, count);
    EXPECT_EQ(attempts.starts.size(), static_cast<std::size_t>(count));
    std::vector<int> expected;
    for (int next = 2; next <= count; ++next) {
      expected.push_back(next);
    }
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(fake.sleeps, Durations(kFullPauses.begin(), kFullPauses.begin() + count));
  }
}

TEST(RunWithRetries, AnAttemptThatIsDoneIsNotAnnounced) {
  FakeTimer fake;
  ScriptedAttempts attempts{fake, {Verdict::retry, Verdict::done}};
  std::vector<int> announced;
  runWithRetries(
      fake.timer(), [&] { return attempts(); },
      [&](int next, std::chrono::milliseconds) { announced.push_back(next); });
  EXPECT_EQ(announced, std::vector<int>{2});
  EXPECT_EQ(attempts.starts.size(), 2U);
}

TEST(RunWithRetries, SleepsTheDrawnPauseNotItsBound) {
  FakeTimer fake;
  fake.uniformDivisor = 2;
  ScriptedAttempts attempts{fake};
  run(fake, attempts);
  EXPECT_EQ(fake.sleeps, (Durations{500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s, 15s}));
}

TEST(RunWithRetries, MeasuresEachPauseFromThePreviousAttemptsStart) {
  FakeTimer fake;
  ScriptedAttempts attempts{fake, {}, 3s};
  run(fake, attempts);
  ASSERT_EQ(attempts.starts.size(), static_cast<std::size_t>(kMaxAttempts));
  for (std::size_t n = 1; n < attempts.starts.size(); ++n) {
    EXPECT_EQ(attempts.starts[n] - attempts.starts[n - 1],
              std::max<Clock::duration>(3s, kFullPauses[n - 1]))
        << "before attempt " << n + 1;
  }
  // Attempts longer than their pause (1 s, 2 s) are followed without sleeping.
  EXPECT_EQ(fake.sleeps, (Durations{1s, 5s, 13s, 27s, 27s, 27s, 27s, 27s}));
  EXPECT_EQ(fake.clock - attempts.starts.back(), 30s);
}

TEST(RunWithRetries, StopsAtOnceWhenAnAttemptIsDone) {
  FakeTimer fake;
  ScriptedAttempts attempts{fake, {Verdict::retry, Verdict::retry, Verdict::done}};
  run(fake, attempts);
  EXPECT_EQ(attempts.starts.size(), 3u);
  EXPECT_EQ(fake.sleeps, (Durations{1s, 2s}));

  FakeTimer first;
  ScriptedAttempts doneAtOnce{first, {Verdict::done}};
  run(first, doneAtOnce);
  EXPECT_EQ(doneAtOnce.starts.size(), 1u);
  EXPECT_TRUE(first.sleeps.empty());
}

TEST(CappedBackoff, DoublesFromOneSecondUpToThirty) {
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {-1, 1s}, {0, 1s},  {1, 2s},   {2, 4s},   {3, 8s},   {4, 16s},
      {5, 30s}, {9, 30s}, {31, 30s}, {63, 30s}, {64, 30s}, {INT_MAX, 30s}};
  for (const auto& [exponent, expected] : cases) {
    EXPECT_EQ(cappedBackoff(exponent), expected) << "exponent " << exponent;
  }
}

}  // namespace
}  // namespace os
