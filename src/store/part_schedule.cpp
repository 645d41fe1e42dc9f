#include "store/part_schedule.h"

#include <algorithm>

namespace store {

namespace {

constexpr std::size_t kDoublings = 9;  // kFirstPartSize << 9 == kLargestPartSize
static_assert((kFirstPartSize << kDoublings) == kLargestPartSize);

// The size of every part of group `group` (parts group * kPartsPerSize + 1 and on).
std::uint64_t groupPartSize(std::size_t group) {
  return kFirstPartSize << std::min(group, kDoublings);
}

// The size of the `fromEnd`th part before an expected end (0: the part that ends there).
std::uint64_t tailPartSize(std::size_t fromEnd) {
  return std::min(kLeastPartSize << std::min(fromEnd / kPartsPerSize, kDoublings + 1),
                  kLargestPartSize);
}

// The part sizes that fill `size` bytes: taken from both ends at once, the front growing as
// scheduledPart() does and the back as tailPartSize(), always the smaller of the two next ones
// (the front's first), until neither fits what is left. That rest joins the front's last part
// where the two stay within kMaxPartSize (always when the rest is below kLeastPartSize), else it
// is a part of its own.
std::vector<std::uint64_t> plannedSizes(std::uint64_t size) {
  std::vector<std::uint64_t> front;
  std::vector<std::uint64_t> back;  // from the end backwards
  std::uint64_t rest = size;
  for (;;) {
    const std::uint64_t nextFront = groupPartSize(front.size() / kPartsPerSize);
    const std::uint64_t nextBack = tailPartSize(back.size());
    const bool fromFront = front.empty() || nextFront <= nextBack;
    const std::uint64_t next = fromFront ? nextFront : nextBack;
    if (next > rest) {
      break;
    }
    (fromFront ? front : back).push_back(next);
    rest -= next;
  }
  if (rest > 0) {
    if (!front.empty() && front.back() + rest <= kMaxPartSize) {
      front.back() += rest;
    } else {
      front.push_back(rest);
    }
  }
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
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

PartSchedule::PartSchedule(std::optional<std::uint64_t> expectedSize) {
  // Within the first kPartsPerSize parts, every part is kFirstPartSize already, the last one too.
  if (!expectedSize || *expectedSize <= kPartsPerSize * kFirstPartSize) {
    return;
  }
  std::uint64_t offset = 0;
  for (const std::uint64_t size : plannedSizes(std::min(*expectedSize, kMaxObjectSize))) {
    planned_.push_back({offset, size});
    offset += size;
  }
}

PartRange PartSchedule::part(std::size_t index) const {
  if (index < planned_.size()) {
    return planned_[index];
  }
  const std::uint64_t plannedEnd = planned_.empty() ? 0 : planned_.back().end();
  const PartRange after = scheduledPart(index - planned_.size());
  return {plannedEnd + after.offset, after.length};
}

}  // namespace store
