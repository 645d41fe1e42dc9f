#include "store/part_schedule.h"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(PartSchedule, SmallPartsFirstDoublingEveryEightParts) {
  const struct {
    std::size_t index;
    PartRange range;
  } cases[] = {
      {0, {0, 8 * kMiB}},
      {7, {56 * kMiB, 8 * kMiB}},
      {8, {64 * kMiB, 16 * kMiB}},
      {15, {176 * kMiB, 16 * kMiB}},
      {16, {192 * kMiB, 32 * kMiB}},
      {72, {8 * 4088 * kMiB, kLargestPartSize}},
      {80, {8 * 4088 * kMiB + 8 * kLargestPartSize, kLargestPartSize}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scheduledPart(c.index), c.range) << "part " << c.index + 1;
  }
}

// The parts follow each other without gap, none is larger than a store takes (5 GiB) or smaller
// than it needs (5 MiB), the first ones start soon (64 MiB at most), and the largest object fits
// the parts an upload may have.
TEST(PartSchedule, TheLargestObjectFitsTheMostPartsAStoreTakes) {
  std::uint64_t end = 0;
  for (std::size_t index = 0; index < kMaxParts; ++index) {
    const PartRange part = scheduledPart(index);
    ASSERT_EQ(part.offset, end) << "part " << index + 1;
    ASSERT_LE(part.length, 5 * 1024 * kMiB);
    ASSERT_GE(part.length, 5 * kMiB);
    end = part.end();
  }
  EXPECT_LE(scheduledPart(0).length, 64 * kMiB);
  EXPECT_GE(end, kMaxObjectSize);
}

}  // namespace
}  // namespace store
