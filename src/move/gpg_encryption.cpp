#include "move/gpg_encryption.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/runner.h"
#include "store/client.h"
#include "store/growing_upload.h"

namespace {

// An OpenPGP packet begins with a byte whose top bit is set and whose tag is not the reserved 0:
// bits 5-0 in the new packet format (bit 6 set), bits 5-2 in the old one.
bool beginsOpenPgpPacket(unsigned char first) {
  if ((first & 0x80) == 0) {
    return false;
  }
  const unsigned tag = (first & 0x40) != 0 ? (first & 0x3fU) : ((first >> 2) & 0x0fU);
  return tag != 0;
}

// Beside other objects, gpg runs share one gpg home: each is told to leave the home's random
// seed file alone, as it would otherwise wait for the others' lock on it, up to about 1.5 s. The
// seed only saves gathering entropy at start.
std::vector<std::string> gpgArguments(const Transfer& transfer, const std::string& keyFile) {
  std::vector<std::string> arguments;
  if (transfer.besideOthers) {
    arguments.emplace_back("--no-random-seed-file");
  }
  for (const char* argument : {"--encrypt", "--recipient-file"}) {
    arguments.emplace_back(argument);
  }
  arguments.push_back(keyFile);
  return arguments;
}

}  // namespace

Result<std::uint64_t, MoveFailure> encryptInto(const Transfer& transfer,
                                               const RecipientKey::Use& key,
                                               store::ObjectReader& object, int scratch,
                                               store::GrowingUpload& upload,
                                               const std::function<void(std::uint64_t)>& fed) {
  std::optional<Error> readFailure;
  std::uint64_t fedToGpg = 0;
  const os::Feeder feed = [&](os::StdinWriter& stdinOfGpg) -> Status {
    Status copied = object.copyTo([&](std::string_view bytes) -> Status {
      if (upload.failed().cancelled()) {
        return fail("the upload failed");  // reads no more of the object for nothing
      }
      Status written = stdinOfGpg.write(bytes);
      fed(bytes.size());
      return written;
    });
    fedToGpg = stdinOfGpg.bytesWritten();
    if (!copied) {
      readFailure = copied.error();
    }
    return copied;
  };
  std::optional<Error> writeFailure;
  std::uint64_t produced = 0;
  const os::Sink keep = [&](std::string_view bytes) -> Status {
    if (produced == 0 && !beginsOpenPgpPacket(static_cast<unsigned char>(bytes.front()))) {
      return fail("gpg's output does not begin with an OpenPGP packet");
    }
    produced += bytes.size();
    if (Status kept = os::writeAll(scratch, bytes, "write " + transfer.scratchFile); !kept) {
      writeFailure = kept.error();
      return kept;
    }
    return upload.written(bytes.size());
  };
  // A failed upload stops gpg at once: its output could go nowhere.
  Status encrypted =
      os::run("gpg", gpgArguments(transfer, key.file()), feed, keep, &upload.failed());
  if (writeFailure) {
    return moveFailure(Concern::service, *writeFailure);
  }
  if (std::optional<Error> uploadFailure = upload.failure()) {
    return moveFailure(Concern::upload, std::move(*uploadFailure));
  }
  if (!encrypted) {
    // The runner reports the feeder's error unchanged only when gpg itself ended well.
    const bool readFailed = readFailure && readFailure->message == encrypted.error().message;
    if (!readFailed) {
      return moveFailure(Concern::service, key.gpgFailure(encrypted.error()));
    }
    return moveFailure(object.missing() ? Concern::gone : Concern::object, encrypted.error());
  }
  if (produced == 0) {
    return moveFailure(Concern::service, Error{"gpg exited with status 0 but wrote nothing"});
  }
  return fedToGpg;
}
