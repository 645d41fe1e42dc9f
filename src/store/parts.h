// The parts of a growing file as its writer hands over its bytes, each with the checksum its
// upload is signed with, so that the upload need not read the file twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/part_schedule.h"
#include "store/signer.h"

namespace store {

// A part of the file: its range and the hex SHA-256 of its bytes.
struct HashedPart {
  PartRange range;
  std::string sha256;
};

// Takes a file's bytes in order and cuts them into the parts of its schedule. A part is cut
// only once a byte beyond it comes, so a file that ends on a part's end gets no empty part after
// it, and the last part is the file's rest.
class PartHasher {
 public:
  explicit PartHasher(PartSchedule schedule = PartSchedule()) : schedule_(std::move(schedule)) {}

  // Adds the next bytes of the file; returns the parts they completed, in order.
  std::vector<HashedPart> update(std::string_view bytes);

  // The last part: the bytes after the parts update() returned (all of an empty file). The
  // hasher is spent afterwards.
  HashedPart finish();

  // The bytes added so far.
  std::uint64_t size() const { return size_; }

 private:
  PartSchedule schedule_;
  std::size_t index_ = 0;     // of the part being hashed
  std::uint64_t inPart_ = 0;  // its bytes hashed so far
  std::uint64_t size_ = 0;
  Sha256 part_;
};

}  // namespace store
