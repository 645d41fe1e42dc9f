#include "store/parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The checksums must be those of the very regions the upload sends, whatever pieces the writer
// happens to pass.
TEST(PartHasher, GivesTheChecksumOfEveryPartTheUploadSends) {
  constexpr std::uint64_t kPartSize = 4;
  const struct {
    std::size_t size;
    std::size_t piece;
  } cases[] = {{0, 1}, {1, 1}, {3, 2}, {4, 4}, {4, 1}, {5, 3}, {8, 8}, {8, 3}, {11, 5}, {11, 100}};
  for (const auto& c : cases) {
    std::string file;
    for (std::size_t i = 0; i < c.size; ++i) {
      file.push_back(static_cast<char>('a' + i));
    }
    PartHasher hasher(kPartSize);
    for (std::size_t at = 0; at < file.size(); at += c.piece) {
      hasher.update(std::string_view(file).substr(at, c.piece));
    }

    std::vector<std::string> expected;
    for (const PartRange& part : splitIntoParts(file.size(), kPartSize)) {
      expected.push_back(sha256Hex(std::string_view(file).substr(part.offset, part.length)));
    }
    EXPECT_EQ(hasher.finish(), expected) << "size " << c.size << " in pieces of " << c.piece;
  }
}

}  // namespace
}  // namespace store
