#include "encryption.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "output.h"
#include "process/runner.h"
#include "store/part_hasher.h"
#include "sys/file.h"

namespace {

constexpr const char* kScratchFile = "_tmp_out";

Status ensureTargetBucket(store::Client& target, const std::string& bucket,
                          const std::string& region) {
  Result<bool> exists = target.bucketExists(bucket);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  if (*exists) {
    return ok();
  }
  printLine("Bucket " + bucket + " is not exists on remote server, creating...");
  if (Status made = target.makeBucket(bucket, region); !made) {
    return made;
  }
  printLine("Bucket " + bucket + " has been added on remote server");
  return ok();
}

// Streams the object through gpg into the scratch file and through `parts`, which computes the
// upload's part checksums on the way. Any failure ends the process: the object stays on the
// local store.
void encryptInto(const AppConfig& config, store::ObjectReader& object, int scratch,
                 store::PartHasher& parts) {
  const process::Feeder feed = [&](process::StdinWriter& stdinOfGpg) {
    return object.copyTo([&](std::string_view bytes) { return stdinOfGpg.write(bytes); });
  };
  // A failed write ends the process before any upload, so a truncated ciphertext never reaches
  // the target while the plaintext is deleted.
  const process::Sink keep = [&](std::string_view bytes) {
    parts.update(bytes);
    return sys::writeAll(scratch, bytes, std::string("write ") + kScratchFile);
  };
  Status encrypted =
      process::run("gpg", {"--encrypt", "--recipient-file", config.Key.LocalPath}, feed, keep);
  if (!encrypted) {
    fatalStop(encrypted.error());
  }
}

int openOrStop(const char* path, int flags, mode_t mode = 0) {
  const int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) {
    fatalStop(sys::systemError(std::string("open ") + path));
  }
  return fd;
}

// The object is removed only when it is still the version that was read: a client may have
// written a new version meanwhile, and that one has an event of its own to be handled by.
Status removeIfUnchanged(store::Client& local, const std::string& bucket, const std::string& key,
                         const store::ObjectVersion& read) {
  Result<store::ObjectVersion> current = local.statObject(bucket, key);
  if (!current) {
    return std::unexpected(current.error());
  }
  if (*current != read) {
    printLine("Object " + key + " changed while it was handled; the new version is kept");
    return ok();
  }
  return local.removeObject(bucket, key);
}

}  // namespace

Status processEncryption(const AppConfig& config, store::Client& local, store::Client& target,
                         const std::string& bucket, const std::string& key) {
  if (Status ready = ensureTargetBucket(target, bucket, config.TargetS3.Region); !ready) {
    return ready;
  }
  Result<store::ObjectReader> object = local.openObject(bucket, key);
  if (!object) {
    fatalStop(object.error());
  }

  store::UploadOptions options;
  options.contentType = "application/octet-stream";
  options.userMetadata = {{"X-Amz-Meta-Gpg", "true"}};
  store::PartHasher parts(options.partSize);

  const int scratch = openOrStop(kScratchFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  encryptInto(config, *object, scratch, parts);
  options.partHashes = parts.finish();
  const int ciphertext = openOrStop(kScratchFile, O_RDONLY);
  auto cleanUp = [&] {
    ::unlink(kScratchFile);
    ::close(ciphertext);
    ::close(scratch);
  };

  Result<std::uint64_t> sent = target.uploadFromFile(bucket, key + ".gpg", ciphertext, options);
  if (!sent) {
    printLine(sent.error().message);
    cleanUp();
    return ok();
  }
  printLine("Successfully uploaded bytes:  " + std::to_string(*sent));
  Status removed = removeIfUnchanged(local, bucket, key, object->version());
  cleanUp();
  return removed;
}
