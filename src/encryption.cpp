#include "encryption.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "key_check.h"
#include "os/file.h"
#include "os/runner.h"
#include "os/unique_fd.h"
#include "output.h"
#include "store/parts.h"

namespace {

std::unexpected<MoveFailure> failure(Concern concern, Error error) {
  return std::unexpected(MoveFailure{concern, std::move(error)});
}

Status testAndMakeBucket(store::Client& target, const std::string& bucket,
                         const std::string& region) {
  Result<bool> exists = target.bucketExists(bucket);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  if (!*exists) {
    printLine("Bucket " + bucket + " is not exists on remote server, creating...");
    if (Status made = target.makeBucket(bucket, region); !made) {
      return made;
    }
    printLine("Bucket " + bucket + " has been added on remote server");
  }
  return ok();
}

Status ensureTargetBucket(store::Client& target, KnownBuckets& buckets, const std::string& bucket,
                          const std::string& region) {
  return buckets.ensure(bucket, [&] { return testAndMakeBucket(target, bucket, region); });
}

// An OpenPGP packet begins with a byte whose top bit is set and whose tag is not the reserved 0:
// bits 5-0 in the new packet format (bit 6 set), bits 5-2 in the old one.
bool beginsOpenPgpPacket(unsigned char first) {
  if ((first & 0x80) == 0) {
    return false;
  }
  const unsigned tag = (first & 0x40) != 0 ? (first & 0x3fU) : ((first >> 2) & 0x0fU);
  return tag != 0;
}

std::vector<std::string> gpgArguments(const AppConfig& config, const Transfer& transfer) {
  std::vector<std::string> arguments;
  if (transfer.besideOthers) {
    arguments.emplace_back("--no-random-seed-file");
  }
  for (const char* argument : {"--encrypt", "--recipient-file"}) {
    arguments.emplace_back(argument);
  }
  arguments.push_back(config.Key.LocalPath);
  return arguments;
}

// What gpg failing tells: why the key file cannot be used any more (its key expired or was revoked
// since it was checked, the file is gone) when the key check finds a reason; else gpg's own
// failure.
Error gpgFailure(const AppConfig& config, Error failed) {
  Result<KeyUse> use = checkRecipientKey(config.Key.LocalPath, std::nullopt);
  return use ? failed : use.error();
}

// Streams the object through gpg into the scratch file and through `parts`, which computes the
// upload's part checksums on the way, and returns how many bytes of the object went into gpg. A
// failed read of the object concerns the object (one no longer there is gone); gpg failing, or not
// writing an OpenPGP message, or a failed write of the scratch file, concerns the service. Either
// way nothing is uploaded, so a truncated or empty ciphertext never reaches the target while the
// plaintext is deleted.
std::expected<std::uint64_t, MoveFailure> encryptInto(const AppConfig& config,
                                                      const Transfer& transfer,
                                                      store::ObjectReader& object, int scratch,
                                                      store::PartHasher& parts) {
  const std::string& scratchFile = transfer.scratchFile;
  std::optional<Error> readFailure;
  std::uint64_t fedToGpg = 0;
  const os::Feeder feed = [&](os::StdinWriter& stdinOfGpg) -> Status {
    Status copied = object.copyTo([&](std::string_view bytes) { return stdinOfGpg.write(bytes); });
    fedToGpg = stdinOfGpg.bytesWritten();
    if (!copied) {
      readFailure = copied.error();
    }
    return copied;
  };
  std::uint64_t produced = 0;
  const os::Sink keep = [&](std::string_view bytes) -> Status {
    if (produced == 0 && !beginsOpenPgpPacket(static_cast<unsigned char>(bytes.front()))) {
      return fail("gpg's output does not begin with an OpenPGP packet");
    }
    produced += bytes.size();
    parts.update(bytes);
    return os::writeAll(scratch, bytes, "write " + scratchFile);
  };
  Status encrypted = os::run("gpg", gpgArguments(config, transfer), feed, keep);
  if (!encrypted) {
    // The runner reports the feeder's error unchanged only when gpg itself ended well.
    const bool readFailed = readFailure && readFailure->message == encrypted.error().message;
    if (!readFailed) {
      return failure(Concern::service, gpgFailure(config, encrypted.error()));
    }
    return failure(object.missing() ? Concern::gone : Concern::object, encrypted.error());
  }
  if (produced == 0) {
    return failure(Concern::service, Error{"gpg exited with status 0 but wrote nothing"});
  }
  return fedToGpg;
}

Outcome alreadyGone(const std::string& key) {
  printLine("Object " + key + " is already gone from the local store");
  return Outcome::moved;  // its ciphertext is on the target and it is not local any more
}

Outcome keptAsChanged(const std::string& key) {
  printLine("Object " + key + " changed while it was handled; the new version is kept");
  return Outcome::kept;  // the new version has an event of its own
}

// The object is removed only when it is still the version that was read (a client may have
// written a new one, which has an event of its own to be handled by; the removal itself is
// conditional on the entity tag read, for a write after the check; with a version id, the HEAD
// and the DELETE are of that version, so a newer one neither goes nor stands in the way) and when
// exactly as many bytes went into gpg as the store says it holds: a body that ends with its
// connection, without a stated length, can end early unnoticed. An object that is already gone
// needs no removal.
Result<Outcome> removeIfWhole(store::Client& local, const std::string& bucket,
                              const std::string& key, const store::VersionId& versionId,
                              const store::ObjectReader& read, std::uint64_t fedToGpg) {
  Result<std::optional<store::ObjectHead>> current = local.statObject(bucket, key, versionId);
  if (!current) {
    return std::unexpected(current.error());
  }
  if (!*current) {
    return alreadyGone(key);
  }
  if ((*current)->version != read.version()) {
    return keptAsChanged(key);
  }
  const std::optional<std::uint64_t> size =
      read.statedSize() ? read.statedSize() : (*current)->size;
  if (!size) {
    printLine("Object " + key + " is kept: the store states no size to check the " +
              std::to_string(fedToGpg) + " bytes read against");
    return Outcome::kept;
  }
  if (*size != fedToGpg) {
    printLine("Object " + key + " was read as " + std::to_string(fedToGpg) + " of its " +
              std::to_string(*size) + " bytes; the local object is kept");
    return Outcome::kept;
  }
  // Conditional on the entity tag read, so that a version written since the check is kept.
  Result<store::Removal> removed = local.removeObject(bucket, key, read.version().eTag, versionId);
  if (!removed) {
    return std::unexpected(removed.error());
  }
  switch (*removed) {
    case store::Removal::changed:
      return keptAsChanged(key);
    case store::Removal::absent:
      return alreadyGone(key);
    case store::Removal::removed:
      break;
  }
  return Outcome::moved;
}

struct UploadName {
  const std::string& bucket;
  std::string key;
};

// Uploads the ciphertext open at `fd`. An answer NoSuchBucket means the bucket went away since it
// was last seen: it is tested and made again, as at first, and the upload sent once more.
std::expected<std::uint64_t, MoveFailure> uploadCiphertext(store::Client& target,
                                                           KnownBuckets& buckets,
                                                           const std::string& region,
                                                           const UploadName& name, int fd,
                                                           const store::UploadOptions& options) {
  Result<std::uint64_t> sent = target.uploadFromFile(name.bucket, name.key, fd, options);
  if (!sent && sent.error().code == "NoSuchBucket") {
    buckets.forget(name.bucket);
    if (Status ready = ensureTargetBucket(target, buckets, name.bucket, region); !ready) {
      return failure(Concern::bucket, ready.error());
    }
    sent = target.uploadFromFile(name.bucket, name.key, fd, options);
  }
  if (!sent) {
    return failure(Concern::upload, sent.error());
  }
  return *sent;
}

}  // namespace

Status KnownBuckets::ensure(const std::string& bucket, const std::function<Status()>& testAndMake) {
  if (contains(bucket)) {
    return ok();
  }
  std::lock_guard testing(testing_);
  if (contains(bucket)) {
    return ok();  // another object's test made it known meanwhile
  }
  if (Status ready = testAndMake(); !ready) {
    return ready;
  }
  std::lock_guard lock(mutex_);
  names_.insert(bucket);
  return ok();
}

void KnownBuckets::forget(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  names_.erase(bucket);
}

bool KnownBuckets::contains(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  return names_.contains(bucket);
}

MoveStatus processEncryption(const AppConfig& config, const Transfer& transfer,
                             KnownBuckets& buckets, const std::string& bucket,
                             const std::string& key, const store::VersionId& versionId) {
  store::Client& local = transfer.local;
  store::Client& target = transfer.target;
  const std::string& scratchFile = transfer.scratchFile;
  const std::string& region = config.TargetS3.Region;
  if (Status ready = ensureTargetBucket(target, buckets, bucket, region); !ready) {
    return failure(Concern::bucket, ready.error());
  }
  Result<store::ObjectReader> object = local.openObject(bucket, key, versionId);
  if (!object) {
    return failure(Concern::object, object.error());
  }

  store::UploadOptions options;
  options.contentType = "application/octet-stream";
  options.userMetadata = {{std::string(kEncryptedMark), "true"}};
  store::PartHasher parts(options.partSize);

  // The scratch file is never written through a link, nor into anything but a file of its own.
  Result<os::UniqueFd> scratch = os::openRegularFile(scratchFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!scratch) {
    return failure(Concern::service, scratch.error());
  }
  std::expected<std::uint64_t, MoveFailure> fedToGpg =
      encryptInto(config, transfer, *object, scratch->get(), parts);
  if (!fedToGpg) {
    return std::unexpected(std::move(fedToGpg.error()));
  }
  options.partHashes = parts.finish();
  Result<os::UniqueFd> ciphertext = os::openRegularFile(scratchFile, O_RDONLY);
  if (!ciphertext) {
    return failure(Concern::service, ciphertext.error());
  }

  // From here on the scratch file goes once the upload has been tried; the read handle closes
  // before the write handle as the descriptors leave scope.
  std::expected<std::uint64_t, MoveFailure> sent =
      uploadCiphertext(target, buckets, region, {bucket, key + ".gpg"}, ciphertext->get(), options);
  ::unlink(scratchFile.c_str());
  if (!sent) {
    return std::unexpected(std::move(sent.error()));
  }
  printLine("Successfully uploaded bytes:  " + std::to_string(*sent));
  Result<Outcome> removed = removeIfWhole(local, bucket, key, versionId, *object, *fedToGpg);
  if (!removed) {
    return failure(Concern::object, removed.error());
  }
  return *removed;
}
