#include "key/recipient_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "key/key_download.h"
#include "os/file.h"
#include "os/system_error.h"
#include "os/unique_fd.h"
#include "output/output.h"
#include "store/client.h"

namespace {

// Copies what `source` (the file `from`) holds into `copy` (the file `to`); at most
// kMaxKeyFileSize bytes.
Status copyBytes(int source, const std::string& from, int copy, const std::string& to) {
  char buffer[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(source, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(os::systemError("read " + from));
    }
    if (got == 0) {
      return ok();
    }
    total += static_cast<std::uint64_t>(got);
    if (total > kMaxKeyFileSize) {
      return fail("the key file " + from + " holds more than " + std::to_string(kMaxKeyFileSize) +
                  " bytes");
    }
    if (Status written = os::writeAll(copy, std::string_view(buffer, static_cast<std::size_t>(got)),
                                      "write " + to);
        !written) {
      return written;
    }
  }
}

// Copies the key file `from` into `to`, made afresh as a file of the service's own: whatever was
// at that name, a link included, is removed first and never written through. On a failure nothing
// is left at `to`.
Status copyKeyFile(const std::string& from, const std::string& to) {
  // Without O_NONBLOCK a FIFO would hold the open (and so a stop) until a writer came.
  const os::UniqueFd source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!source) {
    return std::unexpected(os::systemError("open " + from));
  }
  static_cast<void>(::unlink(to.c_str()));
  Result<os::UniqueFd> copy = os::openRegularFile(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!copy) {
    return std::unexpected(copy.error());
  }
  Status copied = copyBytes(source.get(), from, copy->get(), to);
  if (copied && copy->close() != 0) {
    copied = std::unexpected(os::systemError("close " + to));
  }
  if (!copied) {
    static_cast<void>(::unlink(to.c_str()));
  }
  return copied;
}

// Checks kStagedKeyFile (the pin, and that it can encrypt), its texts naming it `shownAs`; one that
// fails is removed.
Result<KeyUse> checkStaged(const std::optional<std::string>& pinned, const os::Cancellation& stop,
                           const std::string& shownAs) {
  Result<KeyUse> key = checkRecipientKey(kStagedKeyFile, pinned, &stop, shownAs);
  if (!key) {
    static_cast<void>(::unlink(kStagedKeyFile));
  }
  return key;
}

// The configured key file copied into kStagedKeyFile and checked there.
Result<KeyUse> stageCopy(const std::string& configured, const std::optional<std::string>& pinned,
                         const os::Cancellation& stop) {
  if (Status copied = copyKeyFile(configured, kStagedKeyFile); !copied) {
    return std::unexpected(copied.error());
  }
  return checkStaged(pinned, stop, configured);
}

// Renames kStagedKeyFile onto `file`; the staged file is removed when that fails.
Status putInPlace(const std::string& file) {
  if (::rename(kStagedKeyFile, file.c_str()) != 0) {
    Error failed = os::systemError(std::string("rename ") + kStagedKeyFile);
    static_cast<void>(::unlink(kStagedKeyFile));
    return std::unexpected(std::move(failed));
  }
  return ok();
}

}  // namespace

RecipientKey::Use::Use(RecipientKey& key) : key_(key) {
  os::MutexLock lock(key_.mutex_);
  lock.wait(key_.changed_, [this]() REQUIRES(key_.mutex_) { return !key_.replacing_; });
  ++key_.inUse_;
}

RecipientKey::Use::~Use() {
  {
    os::MutexLock lock(key_.mutex_);
    --key_.inUse_;
  }
  key_.changed_.notify_all();
}

Error RecipientKey::Use::gpgFailure(Error failed) const {
  Result<KeyUse> key = checkRecipientKey(file(), std::nullopt);
  return key ? std::move(failed) : key.error();
}

Result<std::unique_ptr<RecipientKey>> RecipientKey::provision(
    AppConfig& config, const std::optional<std::string>& pinned, store::Client& target,
    TargetClient newTarget, const os::Cancellation& giveUp,
    const std::function<void(const std::string&)>& step) {
  step("looking for the recipient key");
  const bool downloaded = keyFileMissing(config.Key.LocalPath);
  if (Status found = prepareKey(config, target, kKeyFile); !found) {
    if (!giveUp.cancelled()) {  // a download cut off by a stop request did not fail
      printLine("Unable to get public key from target S3");  // fixed text: keep as is
    }
    return std::unexpected(found.error());
  }
  step("checking the recipient key");
  const std::string& keyFile = config.Key.LocalPath;
  Provisioned provisioned{downloaded ? Origin::downloaded : Origin::configured, keyFile, {}};
  Result<KeyUse> key;
  if (!downloaded && pinned) {
    provisioned.origin = Origin::pinnedCopy;
    provisioned.gpgReads = kPinnedKeyCopy;
    key = stageCopy(keyFile, pinned, giveUp);
    if (key) {
      if (Status placed = putInPlace(kPinnedKeyCopy); !placed) {
        return std::unexpected(placed.error());
      }
    }
  } else {
    key = checkRecipientKey(keyFile, pinned, &giveUp);
  }
  if (!key) {
    return std::unexpected(key.error());
  }
  if (std::optional<std::string> warning = expiryWarning(*key, std::time(nullptr))) {
    printNote(*warning);
  }
  provisioned.key = std::move(*key);
  return std::make_unique<RecipientKey>(config.Key, pinned, std::move(newTarget),
                                        std::move(provisioned));
}

RecipientKey::RecipientKey(GpgKeyConfig settings, std::optional<std::string> pinned,
                           TargetClient newTarget, Provisioned provisioned)
    : settings_(std::move(settings)),
      pinned_(std::move(pinned)),
      newTarget_(std::move(newTarget)),
      origin_(provisioned.origin),
      gpgReads_(std::move(provisioned.gpgReads)),
      current_(std::move(provisioned.key)) {}

RecipientKey::~RecipientKey() {
  if (origin_ == Origin::pinnedCopy) {
    static_cast<void>(::unlink(gpgReads_.c_str()));
  }
}

Result<KeyUse> RecipientKey::reload(const os::Cancellation& stop) {
  Result<KeyUse> key;
  switch (origin_) {
    case Origin::configured:
      key = checkRecipientKey(gpgReads_, pinned_, &stop);
      break;
    case Origin::downloaded: {
      static_cast<void>(::unlink(kStagedKeyFile));  // what an earlier reload may have left
      Result<std::unique_ptr<store::Client>> target = newTarget_(stop);
      if (!target) {
        return std::unexpected(target.error());
      }
      if (Status downloaded = downloadKey(settings_, **target, kStagedKeyFile); !downloaded) {
        return std::unexpected(downloaded.error());
      }
      key = checkStaged(pinned_, stop, kStagedKeyFile);
      break;
    }
    case Origin::pinnedCopy:
      key = stageCopy(settings_.LocalPath, pinned_, stop);
      break;
  }
  if (!key) {
    return key;
  }
  if (origin_ != Origin::configured) {
    if (Status replaced = replace(); !replaced) {
      return std::unexpected(replaced.error());
    }
  }
  os::MutexLock lock(mutex_);
  current_ = *key;
  return key;
}

Result<KeyUse> RecipientKey::lookAgain(const os::Cancellation& stop) {
  return checkRecipientKey(gpgReads_, pinned_, &stop);
}

KeyUse RecipientKey::current() {
  os::MutexLock lock(mutex_);
  return current_;
}

Status RecipientKey::replace() {
  os::MutexLock lock(mutex_);
  replacing_ = true;
  lock.wait(changed_, [this]() REQUIRES(mutex_) { return inUse_ == 0; });
  Status placed = putInPlace(gpgReads_);
  replacing_ = false;
  lock.unlock();
  changed_.notify_all();
  return placed;
}
