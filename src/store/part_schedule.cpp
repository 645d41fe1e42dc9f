#include "store/part_schedule.h"

#include <algorithm>

namespace store {

namespace {

// The size of every part of group `group` (parts group * kPartsPerSize + 1 and on).
std::uint64_t groupPartSize(std::size_t group) {
  constexpr std::size_t kDoublings = 9;  // kFirstPartSize << 9 == kLargestPartSize
  static_assert((kFirstPartSize << kDoublings) == kLargestPartSize);
  return kFirstPartSize << std::min(group, kDoublings);
}

}  // namespace

PartRange scheduledPart(std::size_t index) {
  const std::size_t group = index / kPartsPerSize;
  std::uint64_t offset = 0;
  for (std::size_t before = 0; before < group; ++before) {
    offset += kPartsPerSize * groupPartSize(before);
  }
  const std::uint64_t size = groupPartSize(group);
  return {offset + (index % kPartsPerSize) * size, size};
}

}  // namespace store
