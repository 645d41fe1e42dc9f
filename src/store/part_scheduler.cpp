/*
 * Moves each part from waiting_ through flight to stored, with its range and entity tag kept at
 * number - 1 in two vectors that ready() grows together.
 */
#include "store/part_scheduler.h"

namespace store {

void PartScheduler::ready(HashedPart part) {
  ranges_.push_back(part.range);
  eTags_.emplace_back();
  // The size after the push is the number, so the first part gets 1.
  waiting_.push_back({static_cast<int>(ranges_.size()), std::move(part)});
}

std::optional<PartJob> PartScheduler::take() {
  if (waiting_.empty()) {
    return std::nullopt;
  }
  PartJob job = std::move(waiting_.front());
  waiting_.pop_front();
  ++inFlight_;
  return job;
}

// `number` must come from take() and be stored once, as each call lowers inFlight_.
PartRange PartScheduler::stored(int number, std::string eTag) {
  const auto index = static_cast<std::size_t>(number - 1);
  eTags_[index] = std::move(eTag);
  --inFlight_;
  return ranges_[index];
}

std::vector<std::pair<int, std::string>> PartScheduler::storedParts() const {
  std::vector<std::pair<int, std::string>> stored;
  for (std::size_t index = 0; index < eTags_.size(); ++index) {
    if (eTags_[index]) {
      stored.emplace_back(static_cast<int>(index + 1), *eTags_[index]);
    }
  }
  return stored;
}

}  // namespace store
