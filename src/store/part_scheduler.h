// Which parts of a growing upload are ready to go, which are in flight and which are stored, so
// that each is sent once and its range of the file can be given back once the store has it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/parts.h"

namespace store {

// A part handed out to be sent: its number (from 1), range and checksum.
struct PartJob {
  int number = 0;
  HashedPart part;
};

// Not thread-safe: its user guards it. Parts become ready in the file's order.
class PartScheduler {
 public:
  // The next part of the file is complete in it and may be sent.
  void ready(HashedPart part);

  // True while a ready part waits to be taken.
  bool waiting() const { return !waiting_.empty(); }

  // The oldest ready part that waits, now in flight; none when none waits.
  std::optional<PartJob> take();

  // Part `number`, in flight, was stored with entity tag `eTag`. Returns its range, which the
  // file need not hold any more.
  PartRange stored(int number, std::string eTag);

  // The parts taken and not yet stored.
  std::size_t inFlight() const { return inFlight_; }

  // The parts taken so far, stored or not: the first ones of the file.
  std::size_t taken() const { return ranges_.size() - waiting_.size(); }

  // True when every part made ready was stored (also when none was).
  bool allStored() const { return waiting_.empty() && inFlight_ == 0; }

  // The number and entity tag of every part stored, in the order of their numbers, as the
  // completion of the upload lists them.
  std::vector<std::pair<int, std::string>> storedParts() const;

 private:
  std::deque<PartJob> waiting_;
  std::size_t inFlight_ = 0;
  std::vector<PartRange> ranges_;                  // of every part made ready, by number - 1
  std::vector<std::optional<std::string>> eTags_;  // by number - 1; none until stored
};

}  // namespace store
