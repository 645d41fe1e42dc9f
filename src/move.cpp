#include "move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "gpg_encryption.h"
#include "metrics/counters.h"
#include "os/file.h"
#include "os/unique_fd.h"
#include "output.h"
#include "removal_guard.h"
#include "store/client.h"
#include "store/parts.h"

namespace {

// Uploads the ciphertext open at `fd` as KEY.gpg. An answer NoSuchBucket means the bucket went
// away since it was last seen: it is tested and made again, as at first, and the upload sent
// once more.
Result<std::uint64_t, MoveFailure> uploadCiphertext(const Transfer& transfer, KnownBuckets& buckets,
                                                    const std::string& bucket,
                                                    const std::string& key, int fd,
                                                    const store::UploadOptions& options) {
  const std::string name = key + ".gpg";
  Result<std::uint64_t> sent = transfer.target.uploadFromFile(bucket, name, fd, options);
  if (!sent && sent.error().code == "NoSuchBucket") {
    buckets.forget(bucket);
    if (Status ready = buckets.ensure(transfer.target, bucket, transfer.region); !ready) {
      return moveFailure(Concern::bucket, ready.error());
    }
    sent = transfer.target.uploadFromFile(bucket, name, fd, options);
  }
  if (!sent) {
    return moveFailure(Concern::upload, sent.error());
  }
  return *sent;
}

}  // namespace

MoveStatus processEncryption(const Transfer& transfer, KnownBuckets& buckets,
                             const std::string& bucket, const std::string& key,
                             const store::VersionId& versionId) {
  if (Status ready = buckets.ensure(transfer.target, bucket, transfer.region); !ready) {
    return moveFailure(Concern::bucket, ready.error());
  }
  Result<store::ObjectReader> object = transfer.local.openObject(bucket, key, versionId);
  if (!object) {
    return moveFailure(Concern::object, object.error());
  }

  store::UploadOptions options;
  options.contentType = "application/octet-stream";  // fixed text: keep as is
  options.userMetadata = {{std::string(kEncryptedMark), "true"}};
  store::PartHasher parts(options.partSize);

  // The scratch file is never written through a link, nor into anything but a file of its own.
  const std::string& scratchFile = transfer.scratchFile;
  Result<os::UniqueFd> scratch = os::openRegularFile(scratchFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!scratch) {
    return moveFailure(Concern::service, scratch.error());
  }
  Result<std::uint64_t, MoveFailure> fedToGpg =
      encryptInto(transfer, *object, scratch->get(), parts);
  if (!fedToGpg) {
    return std::unexpected(std::move(fedToGpg.error()));
  }
  options.partHashes = parts.finish();
  Result<os::UniqueFd> ciphertext = os::openRegularFile(scratchFile, O_RDONLY);
  if (!ciphertext) {
    return moveFailure(Concern::service, ciphertext.error());
  }

  // From here on the scratch file goes once the upload has been tried; the read handle closes
  // before the write handle as the descriptors leave scope.
  Result<std::uint64_t, MoveFailure> sent =
      uploadCiphertext(transfer, buckets, bucket, key, ciphertext->get(), options);
  ::unlink(scratchFile.c_str());
  if (!sent) {
    return std::unexpected(std::move(sent.error()));
  }
  metrics::processCounters().uploaded(*sent);
  // fixed text: keep as is (two blanks before the count)
  printLine("Successfully uploaded bytes:  " + std::to_string(*sent));
  Result<Outcome> removed =
      removeIfWhole(transfer.local, bucket, key, versionId, *object, *fedToGpg);
  if (!removed) {
    return moveFailure(Concern::object, removed.error());
  }
  return *removed;
}
