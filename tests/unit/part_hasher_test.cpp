#include "store/part_hasher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/client.h"

namespace store {
namespace {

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
