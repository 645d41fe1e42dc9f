#include "store/parts.h"

#include <algorithm>

namespace store {

std::vector<PartRange> splitIntoParts(std::uint64_t size, std::uint64_t partSize) {
  std::vector<PartRange> parts;
  std::uint64_t offset = 0;
  do {
    const std::uint64_t length = std::min(partSize, size - offset);
    parts.push_back({offset, length});
    offset += length;
  } while (offset < size);
  return parts;
}

PartHasher::PartHasher(std::uint64_t partSize) : partSize_(partSize) {}

void PartHasher::update(std::string_view bytes) {
  while (!bytes.empty()) {
    // A full part is closed only when more bytes follow, so a file that ends on a part boundary
    // gets no empty part after it.
    if (inPart_ == partSize_) {
      finished_.push_back(part_.finishHex());
      inPart_ = 0;
    }
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), partSize_ - inPart_));
    part_.update(bytes.substr(0, take));
    inPart_ += take;
    bytes.remove_prefix(take);
  }
}

std::vector<std::string> PartHasher::finish() {
  finished_.push_back(part_.finishHex());
  return std::move(finished_);
}

}  // namespace store
