#include "encryption.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "os/file.h"
#include "os/runner.h"
#include "os/unique_fd.h"
#include "output.h"
#include "store/parts.h"

namespace {

constexpr const char* kScratchFile = "_tmp_out";

std::unexpected<MoveFailure> failure(Concern concern, Error error) {
  return std::unexpected(MoveFailure{concern, std::move(error)});
}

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
// upload's part checksums on the way. A failed read of the object concerns the object; gpg
// failing, or a failed write of the scratch file, concerns the service. Either way nothing is
// uploaded, so a truncated ciphertext never reaches the target while the plaintext is deleted.
MoveStatus encryptInto(const AppConfig& config, store::ObjectReader& object, int scratch,
                       store::PartHasher& parts) {
  std::optional<Error> readFailure;
  const os::Feeder feed = [&](os::StdinWriter& stdinOfGpg) -> Status {
    Status copied = object.copyTo([&](std::string_view bytes) { return stdinOfGpg.write(bytes); });
    if (!copied) {
      readFailure = copied.error();
    }
    return copied;
  };
  const os::Sink keep = [&](std::string_view bytes) {
    parts.update(bytes);
    return os::writeAll(scratch, bytes, std::string("write ") + kScratchFile);
  };
  Status encrypted =
      os::run("gpg", {"--encrypt", "--recipient-file", config.Key.LocalPath}, feed, keep);
  if (encrypted) {
    return {};
  }
  // The runner reports the feeder's error unchanged only when gpg itself ended well.
  const bool readFailed = readFailure && readFailure->message == encrypted.error().message;
  return failure(readFailed ? Concern::object : Concern::service, encrypted.error());
}

Result<os::UniqueFd> openFile(const char* path, int flags, mode_t mode = 0) {
  os::UniqueFd fd(::open(path, flags | O_CLOEXEC, mode));
  if (!fd) {
    return std::unexpected(os::systemError(std::string("open ") + path));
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

MoveStatus processEncryption(const AppConfig& config, store::Client& local, store::Client& target,
                             const std::string& bucket, const std::string& key) {
  if (Status ready = ensureTargetBucket(target, bucket, config.TargetS3.Region); !ready) {
    return failure(Concern::bucket, ready.error());
  }
  Result<store::ObjectReader> object = local.openObject(bucket, key);
  if (!object) {
    return failure(Concern::object, object.error());
  }

  store::UploadOptions options;
  options.contentType = "application/octet-stream";
  options.userMetadata = {{std::string(kEncryptedMark), "true"}};
  store::PartHasher parts(options.partSize);

  Result<os::UniqueFd> scratch = openFile(kScratchFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!scratch) {
    return failure(Concern::service, scratch.error());
  }
  if (MoveStatus encrypted = encryptInto(config, *object, scratch->get(), parts); !encrypted) {
    return encrypted;
  }
  options.partHashes = parts.finish();
  Result<os::UniqueFd> ciphertext = openFile(kScratchFile, O_RDONLY);
  if (!ciphertext) {
    return failure(Concern::service, ciphertext.error());
  }

  // From here on the scratch file goes once the upload has been tried; the read handle closes
  // before the write handle as the descriptors leave scope.
  Result<std::uint64_t> sent =
      target.uploadFromFile(bucket, key + ".gpg", ciphertext->get(), options);
  ::unlink(kScratchFile);
  if (!sent) {
    return failure(Concern::upload, sent.error());
  }
  printLine("Successfully uploaded bytes:  " + std::to_string(*sent));
  if (Status removed = removeIfUnchanged(local, bucket, key, object->version()); !removed) {
    return failure(Concern::object, removed.error());
  }
  return {};
}
