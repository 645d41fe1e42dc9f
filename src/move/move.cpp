#include "move/move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "key/recipient_key.h"
#include "metrics/counters.h"
#include "move/gpg_encryption.h"
#include "move/removal_guard.h"
#include "os/file.h"
#include "os/unique_fd.h"
#include "output/output.h"
#include "store/client.h"
#include "store/growing_upload.h"

namespace {

// What the upload carries besides the ciphertext.
store::UploadOptions uploadOptions() {
  store::UploadOptions options;
  options.contentType = "application/octet-stream";  // fixed text: keep as is
  options.userMetadata = {{std::string(kEncryptedMark), "true"}};
  return options;
}

// Says once for the process that the scratch file keeps the parts already stored, where its file
// system cannot give their space back.
void noteHoleFailure(const std::string& scratchFile, const Error& failure) {
  static std::once_flag told;
  std::call_once(told, [&] {
    printNote("cannot give back the space of the parts already uploaded from " + scratchFile +
              " (" + failure.message + "): the scratch file holds the whole ciphertext");
  });
}

// Removes the scratch file when it goes out of scope: whatever ended the move (an object gone
// before its read leaves gpg's output of no input there), only the key file stays behind.
class ScratchRemoval {
 public:
  explicit ScratchRemoval(const std::string& file) : file_(file) {}
  ~ScratchRemoval() { ::unlink(file_.c_str()); }
  ScratchRemoval(const ScratchRemoval&) = delete;
  ScratchRemoval& operator=(const ScratchRemoval&) = delete;

 private:
  const std::string& file_;
};

// Encrypts the object into the scratch file while its ciphertext goes up as KEY.gpg, part by
// part as gpg writes it, then removes the local object. Any failure before the upload is complete
// aborts it (the GrowingUpload going out of scope) and keeps the object.
MoveStatus encryptAndUpload(const Transfer& transfer, const RecipientKey::Use& recipient,
                            const std::string& bucket, const std::string& key,
                            const store::VersionId& versionId, const FinishCheck& mayFinish,
                            std::optional<std::uint64_t> expectedSize) {
  Result<store::ObjectReader> object = transfer.local.openObject(bucket, key, versionId);
  if (!object) {
    return moveFailure(Concern::object, object.error());
  }
  // The scratch file is never written through a link, nor into anything but a file of its own.
  const std::string& scratchFile = transfer.scratchFile;
  Result<os::UniqueFd> scratch = os::openRegularFile(scratchFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!scratch) {
    return moveFailure(Concern::service, scratch.error());
  }
  // Declared before the upload, so the file goes only after an unfinished upload was aborted.
  const ScratchRemoval removal(scratchFile);
  store::GrowingUpload upload(transfer.target, bucket, key + ".gpg", scratch->get(),
                              uploadOptions(), expectedSize);
  const std::string inHand = bucket + "/" + key;
  const auto fed = [&inHand](std::uint64_t bytes) {
    metrics::processCounters().objectRead(inHand, bytes);
  };
  Result<std::uint64_t, MoveFailure> fedToGpg =
      encryptInto(transfer, recipient, *object, scratch->get(), upload, fed);
  if (!fedToGpg) {
    return std::unexpected(std::move(fedToGpg.error()));
  }
  const std::string uploaded = key + ".gpg";
  Result<std::uint64_t> sent = upload.finish([&]() -> Status {
    if (Status may = mayFinish ? mayFinish() : ok(); !may) {
      return fail("Not completing the upload of " + uploaded + ": " + may.error().message);
    }
    return ok();
  });
  if (std::optional<Error> holeFailure = upload.holeFailure()) {
    noteHoleFailure(scratchFile, *holeFailure);
  }
  if (!sent) {
    return moveFailure(Concern::upload, sent.error());
  }
  metrics::processCounters().uploaded(*sent);
  // fixed text: keep as is (two blanks before the count)
  printLine("Successfully uploaded bytes:  " + std::to_string(*sent));
  if (Status may = mayFinish ? mayFinish() : ok(); !may) {
    return moveFailure(Concern::upload, Error{"Not removing " + key +
                                              " from the local store: " + may.error().message});
  }
  Result<Outcome> removed =
      removeIfWhole(transfer.local, bucket, key, versionId, *object, *fedToGpg);
  if (!removed) {
    return moveFailure(Concern::object, removed.error());
  }
  return *removed;
}

}  // namespace

MoveStatus processEncryption(const Transfer& transfer, KnownBuckets& buckets,
                             const std::string& bucket, const std::string& key,
                             const store::VersionId& versionId, const FinishCheck& mayFinish,
                             std::optional<std::uint64_t> expectedSize) {
  // The key file stays as it is until this object's move has ended: a reload waits for it.
  const RecipientKey::Use recipient(transfer.key);
  if (Status ready = buckets.ensure(transfer.target, bucket, transfer.region); !ready) {
    return moveFailure(Concern::bucket, ready.error());
  }
  MoveStatus moved =
      encryptAndUpload(transfer, recipient, bucket, key, versionId, mayFinish, expectedSize);
  // The bucket went away since it was last seen: it is tested and made again, as at first, and
  // the object moved once more.
  if (!moved && moved.error().concern == Concern::upload &&
      moved.error().error.code == "NoSuchBucket") {
    buckets.forget(bucket);
    if (Status ready = buckets.ensure(transfer.target, bucket, transfer.region); !ready) {
      return moveFailure(Concern::bucket, ready.error());
    }
    moved = encryptAndUpload(transfer, recipient, bucket, key, versionId, mayFinish, expectedSize);
  }
  return moved;
}
