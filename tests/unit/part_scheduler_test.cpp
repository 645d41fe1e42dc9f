/*
 * Drives a PartScheduler through a fixed script of steps and compares its whole visible state
 * after each one. A part goes from ready() to take() to stored(), which moves it from waiting to
 * in flight to the stored list. The steps share one scheduler, so each row's expectations build on
 * the rows before it.
 */
#include "store/part_scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace store {
namespace {

// Indexes start at 0 and part numbers at 1, so part(0) carries "hash1".
HashedPart part(std::size_t index) {
  return {scheduledPart(index), "hash" + std::to_string(index + 1)};
}

// Each step acts on the scheduler, then the state it must be in is checked.
TEST(PartScheduler, HandsOutEachPartOnceAndListsThemInOrderOnceStored) {
  enum class Act { ready, take, store };
  const struct Step {
    Act act;
    int number;  // the part taken (0: none) or stored
    bool waiting;
    std::size_t inFlight;
    // True before any part is ready, then false while one waits or is in flight.
    bool allStored;
    // In number order, although the script stores 2, 3, then 1.
    std::vector<int> stored;
  } steps[] = {
      {Act::take, 0, false, 0, true, {}},   // nothing to take yet
      {Act::ready, 0, true, 0, false, {}},  // part 1
      {Act::ready, 0, true, 0, false, {}},  // part 2
      {Act::take, 1, true, 1, false, {}},
      {Act::take, 2, false, 2, false, {}},
      {Act::take, 0, false, 2, false, {}},
      {Act::store, 2, false, 1, false, {2}},  // out of order
      {Act::ready, 0, true, 1, false, {2}},   // part 3
      {Act::take, 3, false, 2, false, {2}},
      {Act::store, 3, false, 1, false, {2, 3}},
      {Act::store, 1, false, 0, true, {1, 2, 3}},
  };
  PartScheduler scheduler;
  std::size_t made = 0;
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    const Step& step = steps[k];
    switch (step.act) {
      case Act::ready:
        scheduler.ready(part(made++));
        break;
      case Act::take: {
        std::optional<PartJob> job = scheduler.take();
        // No job maps to 0, which is free because part numbers start at 1.
        ASSERT_EQ(job ? job->number : 0, step.number) << "step " << k;
        if (job) {
          EXPECT_EQ(job->part.range, scheduledPart(job->number - 1)) << "step " << k;
          EXPECT_EQ(job->part.sha256, "hash" + std::to_string(job->number)) << "step " << k;
        }
        break;
      }
      case Act::store:
        // stored() hands back the range of the part just finished.
        EXPECT_EQ(scheduler.stored(step.number, "tag" + std::to_string(step.number)),
                  scheduledPart(step.number - 1))
            << "step " << k;
        break;
    }
    EXPECT_EQ(scheduler.waiting(), step.waiting) << "step " << k;
    EXPECT_EQ(scheduler.inFlight(), step.inFlight) << "step " << k;
    EXPECT_EQ(scheduler.allStored(), step.allStored) << "step " << k;
    std::vector<std::pair<int, std::string>> stored;
    for (int number : step.stored) {
      stored.emplace_back(number, "tag" + std::to_string(number));
    }
    EXPECT_EQ(scheduler.storedParts(), stored) << "step " << k;
  }
}

}  // namespace
}  // namespace store
