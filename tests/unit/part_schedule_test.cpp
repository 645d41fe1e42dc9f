#include "store/part_schedule.h"

#include <gtest/gtest.h>

#include <optional>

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

// Where the object's size S is known, a file of S bytes, or a little more (the ciphertext without
// compression) leaves only a small part once its writer ends; every part keeps the store's
// limits, and a file of any length up to the largest object still fits, whatever S was.
TEST(PartSchedule, PlannedPartsShrinkTowardTheExpectedEnd) {
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  const std::uint64_t sizes[] = {64 * kMiB + 1, 70 * kMiB, 100 * kMiB + 5, kGiB,
                                 4 * kGiB + 7,  64 * kGiB, kMaxObjectSize};
  for (const std::uint64_t size : sizes) {
    const PartSchedule schedule(size);
    std::uint64_t end = 0;
    std::size_t index = 0;
    for (; end < kMaxObjectSize; ++index) {
      const PartRange part = schedule.part(index);
      ASSERT_EQ(part.offset, end) << "size " << size << ", part " << index + 1;
      ASSERT_GE(part.length, kLeastPartSize) << "size " << size << ", part " << index + 1;
      ASSERT_LE(part.length, kMaxPartSize) << "size " << size << ", part " << index + 1;
      // The parts up to S shrink toward it: none of the last 16 MiB is in a part above 8 MiB.
      if (part.offset < size && part.end() > size - 16 * kMiB) {
        EXPECT_LE(part.length, 8 * kMiB) << "size " << size << ", part " << index + 1;
      }
      end = part.end();
    }
    EXPECT_LE(index, kMaxParts) << "size " << size;
    EXPECT_EQ(schedule.part(0).offset, 0U);
    EXPECT_EQ(schedule.part(0).length, kFirstPartSize) << "size " << size;
    // A part ends at S, so a file of S bytes or a few more leaves a last part of those few.
    bool endsAtSize = false;
    for (std::size_t k = 0; schedule.part(k).offset < size; ++k) {
      endsAtSize = endsAtSize || schedule.part(k).end() == size;
    }
    EXPECT_TRUE(endsAtSize) << "size " << size;
  }
}

TEST(PartSchedule, UnknownOrSmallSizesKeepTheGrowingSchedule) {
  for (const std::optional<std::uint64_t> size :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
        std::optional<std::uint64_t>(kFirstPartSize),
        std::optional<std::uint64_t>(kPartsPerSize * kFirstPartSize)}) {
    const PartSchedule schedule(size);
    for (const std::size_t index : {0, 1, 9, 80, 9999}) {
      EXPECT_EQ(schedule.part(index), scheduledPart(index)) << "part " << index + 1;
    }
  }
}

}  // namespace
}  // namespace store
