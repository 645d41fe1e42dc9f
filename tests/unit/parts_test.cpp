#include "store/parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace store {
namespace {

// The checksums must be those of the very regions the upload sends, whatever pieces the writer
// happens to pass, and a part is cut only once a byte beyond it came.
TEST(PartHasher, CutsThePartsOfTheScheduleWithTheChecksumsOfTheirBytes) {
  const std::uint64_t first = kFirstPartSize;
  const std::uint64_t second = scheduledPart(1).end();
  const struct {
    std::uint64_t size;
    std::size_t piece;
    std::vector<PartRange> parts;  // the last one is finish()'s
  } cases[] = {
      {0, 1, {{0, 0}}},
      {1, 1, {{0, 1}}},
      {first - 1, 1 << 20, {{0, first - 1}}},
      {first, first, {{0, first}}},
      {first + 1, 1 << 20, {{0, first}, {first, 1}}},
      {first + 1, first + 1, {{0, first}, {first, 1}}},
      {second, 3 * (1 << 20) + 1, {{0, first}, {first, first}}},
      {second + 7, 5 * (1 << 20), {{0, first}, {first, first}, {second, 7}}},
  };
  for (const auto& c : cases) {
    std::string file(c.size, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
      file[i] = static_cast<char>(i * 131 + i / 4096);
    }
    PartHasher hasher;
    std::vector<HashedPart> parts;
    for (std::size_t at = 0; at < file.size(); at += c.piece) {
      for (HashedPart& part : hasher.update(std::string_view(file).substr(at, c.piece))) {
        parts.push_back(std::move(part));
      }
    }
    EXPECT_EQ(hasher.size(), c.size);
    parts.push_back(hasher.finish());

    ASSERT_EQ(parts.size(), c.parts.size()) << "size " << c.size << " in pieces of " << c.piece;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const PartRange& range = c.parts[k];
      EXPECT_EQ(parts[k].range, range) << "size " << c.size << ", part " << k + 1;
      EXPECT_EQ(parts[k].sha256,
                sha256Hex(std::string_view(file).substr(range.offset, range.length)))
          << "size " << c.size << ", part " << k + 1;
    }
  }
}

}  // namespace
}  // namespace store
