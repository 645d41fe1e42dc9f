// What the tests against the RGW target store share: its account, fresh names, files to upload
// and reading an object back.
#pragma once

#include <string>

#include "store/client.h"

namespace store {

struct RgwAccount {
  std::string endpoint;
  std::string accessKey;
  std::string secretKey;
  std::string otherAccessKey;  // a second user, for access-denied cases
  std::string otherSecretKey;
};

// The store that scripts/test.sh started and named in SEALRELAY_RGW; a test failure without it.
RgwAccount rgwAccount();

// A bucket name no other test uses.
std::string uniqueBucket(const std::string& prefix);

// `size` reproducible pseudo-random bytes.
std::string randomBytes(std::size_t size);

// The whole object (its `version`, when given), read with the client's streamed read.
std::string readObject(Client& client, const std::string& bucket, const std::string& key,
                       const VersionId& version = std::nullopt);

// An anonymous in-memory file holding `bytes`, to upload from.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& bytes);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace store
