#include "store/client.h"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(SplitIntoParts, FullPartsThenAShorterLastOneAndOneEmptyPartForAnEmptyFile) {
  constexpr std::uint64_t kPart = 671088640;
  const struct {
    std::uint64_t size;
    std::vector<PartRange> expected;
  } cases[] = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {kPart, {{0, kPart}}},
      {kPart + 1, {{0, kPart}, {kPart, 1}}},
      {3 * kPart - 5, {{0, kPart}, {kPart, kPart}, {2 * kPart, kPart - 5}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitIntoParts(c.size, kPart), c.expected) << c.size;
  }
  EXPECT_EQ(splitIntoParts(12, 5).size(), 3u);
  EXPECT_EQ(splitIntoParts(kMaxParts * kPart, kPart).size(), kMaxParts);
}

}  // namespace
}  // namespace store
