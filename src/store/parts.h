// The layout of a multipart upload, and the part checksums computed while the file is written so
// that the upload need not read the file twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/signer.h"

namespace store {

inline constexpr std::uint64_t kMaxParts = 8192;

struct PartRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const PartRange&) const = default;
};

// The parts a file of `size` bytes is sent in: full parts of `partSize`, the last one shorter,
// and one empty part for an empty file.
std::vector<PartRange> splitIntoParts(std::uint64_t size, std::uint64_t partSize);

// Takes a file's bytes in order and gives the hex SHA-256 of each part that splitIntoParts()
// cuts the same file into: full parts of `partSize` bytes, the last one shorter, one empty part
// for an empty file.
class PartHasher {
 public:
  explicit PartHasher(std::uint64_t partSize);

  // Adds the next bytes of the file.
  void update(std::string_view bytes);

  // The checksums of every part, in order. The hasher is spent afterwards.
  std::vector<std::string> finish();

 private:
  std::uint64_t partSize_;
  std::uint64_t inPart_ = 0;  // bytes of the current part hashed so far
  Sha256 part_;
  std::vector<std::string> finished_;
};

}  // namespace store
