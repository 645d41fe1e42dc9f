// The part sizes of a multipart upload whose file is still growing: small parts first, so that
// the first one can go out soon after the writer began, then larger ones, so that the largest
// object S3 accepts fits the parts a multipart upload may have.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace store
