/*
 * Helpers that report problems as non-fatal gtest failures and then return an empty or partial
 * value, so callers keep running and must check for failure themselves.
 */
#include "rgw_support.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace store {

RgwAccount rgwAccount() {
  const char* file = std::getenv("SEALRELAY_RGW");
  // ADD_FAILURE does not leave the function, so the empty account is returned explicitly; a
  // fixture can stop on it through HasFailure().
  if (file == nullptr) {
    ADD_FAILURE() << "SEALRELAY_RGW is not set: run the tests with scripts/test.sh";
    return {};
  }
  const nlohmann::json json = nlohmann::json::parse(std::ifstream(file));
  return {json.at("endpoint"), json.at("accessKey"), json.at("secretKey"),
          json.at("otherAccessKey"), json.at("otherSecretKey")};
}

std::string uniqueBucket(const std::string& prefix) {
  // Seeded once per process; the modulo keeps the suffix to at most 12 digits.
  static std::mt19937_64 random{std::random_device{}()};
  return prefix + "-" + std::to_string(random() % 1000000000000ULL);
}

std::string randomBytes(std::size_t size) {
  // The size is the seed, so two calls with the same size return identical bytes.
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

std::string readObject(Client& client, const std::string& bucket, const std::string& key,
                       const VersionId& version) {
  auto reader = client.openObject(bucket, key, version);
  EXPECT_TRUE(reader) << reader.error().message;
  // EXPECT_TRUE lets execution continue, so this return keeps a failed reader from being
  // dereferenced.
  if (!reader) {
    return "";
  }
  std::string body;
  Status copied = reader->copyTo([&](std::string_view bytes) {
    body += bytes;
    return ok();
  });
  EXPECT_TRUE(copied) << copied.error().message;
  return body;
}

MemoryFile::MemoryFile(const std::string& bytes) : fd_(::memfd_create("upload", MFD_CLOEXEC)) {
  // Writing leaves the file offset at the end, not at 0.
  EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

}  // namespace store
