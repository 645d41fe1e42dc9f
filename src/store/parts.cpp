/*
 * Hashes bytes into the current part, cutting it at the length the schedule gives; finish() closes
 * what is left.
 */
#include "store/parts.h"

#include <algorithm>

namespace store {

std::vector<HashedPart> PartHasher::update(std::string_view bytes) {
  std::vector<HashedPart> completed;
  size_ += bytes.size();
  while (!bytes.empty()) {
    const PartRange part = schedule_.part(index_);
    // Tested before bytes are taken: with a first part of 8 MiB, exactly 8 MiB cuts nothing and
    // one byte more cuts it.
    if (inPart_ == part.length) {
      completed.push_back({part, part_.finishHex()});
      ++index_;
      inPart_ = 0;
      continue;
    }
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), part.length - inPart_));
    part_.update(bytes.substr(0, take));
    inPart_ += take;
    bytes.remove_prefix(take);
  }
  return completed;
}

HashedPart PartHasher::finish() {
  return {{schedule_.part(index_).offset, inPart_}, part_.finishHex()};
}

}  // namespace store
