// Part checksums computed while a file is written, so an upload need not read the file twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/signer.h"

namespace store {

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
