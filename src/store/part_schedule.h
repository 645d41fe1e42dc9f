// The part sizes of a multipart upload whose file is still growing: small parts first, so that
// the first one can go out soon after the writer began, then larger ones, so that the largest
// object S3 accepts fits the parts a multipart upload may have; where the file's size is expected,
// parts that shrink again toward its end, so that little is left to send once the writer ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace store {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Parts 1 to 8 have 8 MiB each, parts 9 to 16 have 16 MiB, and so on: the size doubles every
// kPartsPerSize parts until it reaches kLargestPartSize (from part 73 on). Part 10,000 then ends
// beyond 38 TiB.
inline constexpr std::uint64_t kFirstPartSize = 8 * kMiB;
inline constexpr std::size_t kPartsPerSize = 8;
inline constexpr std::uint64_t kLargestPartSize = 4096 * kMiB;

// The most parts one upload may have, and the largest object a store takes (5 TiB).
inline constexpr std::size_t kMaxParts = 10000;
inline constexpr std::uint64_t kMaxObjectSize = 5 * 1024 * 1024 * kMiB;

// The least size of a part but the last, and the size of the last parts before an expected end
// (the size doubles every kPartsPerSize parts counted back from it, up to kLargestPartSize).
inline constexpr std::uint64_t kLeastPartSize = 5 * kMiB;

// The largest part a store takes.
inline constexpr std::uint64_t kMaxPartSize = 5 * 1024 * kMiB;

// A byte range of the file.
struct PartRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return offset + length; }
  bool operator==(const PartRange&) const = default;
};

// The range of the file that part `index` (from 0, part number index + 1) covers when the file
// goes on beyond it; the last part of a file is its rest, shorter.
PartRange scheduledPart(std::size_t index);

// The parts of one file. For a file of unknown size, or expected within the first kPartsPerSize
// parts, those of scheduledPart(). For a file expected to reach a larger size S (an object's
// size: its ciphertext is a little longer without compression, shorter with it), a plan that
// ends at S: parts that grow from the first one
// (kFirstPartSize, as above) and shrink again toward S, the last ones kLeastPartSize, so that a
// file ending at S or a little beyond it leaves only a small last part once its writer ends.
// Past S the parts of scheduledPart() follow, from S on; a file that ends before S just has fewer
// parts. Every part but the last is at least kLeastPartSize and at most kMaxPartSize, and a
// file of kMaxObjectSize fits kMaxParts parts whatever S was.
class PartSchedule {
 public:
  // The schedule of a file of unknown size (none) or of one expected to reach `expectedSize`.
  explicit PartSchedule(std::optional<std::uint64_t> expectedSize = std::nullopt);

  // The range part `index` covers when the file goes on beyond it.
  PartRange part(std::size_t index) const;

 private:
  std::vector<PartRange> planned_;  // the parts up to the expected size; empty without one
};

}  // namespace store
