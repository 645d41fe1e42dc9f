// The recipient key as the moves use it: the one file gpg encrypts for, provisioned at start and
// again at each reload, and replaced only while no move uses it. With GPG_KEY_FINGERPRINT that
// file only ever holds bytes that passed the pin check: a configured key file is copied into the
// working directory (kPinnedKeyCopy) and the copy is checked, so that a file renamed over the
// configured one, or the configured one written again, is not used before a reload checks it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "key/key_check.h"
#include "os/cancellation.h"
#include "os/mutex.h"
#include "result/result.h"
#include "settings/settings.h"

namespace store {
class Client;
}  // namespace store

// Where a reload puts the key it has yet to check, beside the key file.
inline constexpr const char* kStagedKeyFile = "_key.gpg.new";
// The checked copy of a configured key file that gpg reads when the key is pinned.
inline constexpr const char* kPinnedKeyCopy = "_key.gpg.pinned";

// Threads: use() and the Use it gives may be had on any thread; reload() and lookAgain() belong to
// one thread at a time (the keeper's). `mutex_` guards the fields below it.
class RecipientKey {
 public:
  // A new client of the target store whose waits end once `stop` is cancelled: a reload
  // downloads the key object through one of its own.
  using TargetClient =
      std::function<Result<std::unique_ptr<store::Client>>(const os::Cancellation& stop)>;

  // Where the file gpg reads comes from, and so how a reload provisions it again.
  enum class Origin {
    downloaded,  // the key object, downloaded into kKeyFile
    configured,  // GPG_KEY_LOCAL_PATH without a pin: gpg reads that file where it is
    pinnedCopy,  // GPG_KEY_LOCAL_PATH with a pin: gpg reads kPinnedKeyCopy, its checked copy
  };

  // What a provisioning found: where the key came from, the file gpg reads and its key.
  struct Provisioned {
    Origin origin;
    std::string gpgReads;
    KeyUse key;
  };

  // While one lives, the file gpg reads stays as it is: a reload replaces it once every use has
  // ended, and a use begun while it does so waits for it.
  class Use {
   public:
    explicit Use(RecipientKey& key);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // The file gpg encrypts for.
    const std::string& file() const { return key_.gpgReads_; }

    // What gpg failing on file() tells: why the file cannot be used any more (its key expired or
    // was revoked since it was checked, the file is gone) when the key check finds a reason; else
    // `failed`, gpg's own failure.
    Error gpgFailure(Error failed) const;

   private:
    RecipientKey& key_;
  };

  // Provisions the key as start-up does: prepareKey(config, target, kKeyFile) (key_download.h;
  // after a failed download the line "Unable to get public key from target S3" is printed, unless
  // `giveUp` was cancelled), then, with `pinned`, a configured key file is copied to kStagedKeyFile
  // and that copy checked (its texts name the configured file) and renamed onto kPinnedKeyCopy.
  // The file gpg is to read must hold exactly the key `pinned` when one is given and be able to
  // encrypt (checkRecipientKey); one whose use ends within kExpiryWarningDays is warned of on
  // standard error. `step` is told "looking for the recipient key" before the look
  // for the file and "checking the recipient key" before its check. Every request and gpg run
  // watches `giveUp`; `newTarget` serves the reloads.
  static Result<std::unique_ptr<RecipientKey>> provision(
      AppConfig& config, const std::optional<std::string>& pinned, store::Client& target,
      TargetClient newTarget, const os::Cancellation& giveUp,
      const std::function<void(const std::string&)>& step);

  // The key as provisioned: `settings` (the Key of the configuration) and `pinned` for the
  // reloads, which download the key object through a client of `newTarget`.
  RecipientKey(GpgKeyConfig settings, std::optional<std::string> pinned, TargetClient newTarget,
               Provisioned provisioned);

  // Removes kPinnedKeyCopy when this key made it.
  ~RecipientKey();

  RecipientKey(const RecipientKey&) = delete;
  RecipientKey& operator=(const RecipientKey&) = delete;

  // Provisions the key again, as at start, and returns the key now in use. A downloaded key: the
  // key object is downloaded into kStagedKeyFile, checked (the pin, and that it can encrypt) and
  // renamed onto the file gpg reads. A pinned copy: the configured file is copied into
  // kStagedKeyFile, checked (its texts name the configured file) and renamed onto kPinnedKeyCopy.
  // A configured file without a pin is checked where it is. The rename waits until no move uses
  // the file. On a failure the file gpg reads stays as it was and kStagedKeyFile is removed. Every
  // request and gpg run watches `stop`.
  Result<KeyUse> reload(const os::Cancellation& stop);

  // The file gpg reads, checked again now (the pin, and that it can encrypt).
  Result<KeyUse> lookAgain(const os::Cancellation& stop);

  // The key in use, as last checked.
  KeyUse current();

 private:
  // Renames kStagedKeyFile onto the file gpg reads once no move uses it; none begins meanwhile.
  Status replace();

  const GpgKeyConfig settings_;
  const std::optional<std::string> pinned_;
  const TargetClient newTarget_;
  const Origin origin_;
  const std::string gpgReads_;

  os::Mutex mutex_;
  std::condition_variable changed_;
  KeyUse current_ GUARDED_BY(mutex_);
  unsigned inUse_ GUARDED_BY(mutex_) = 0;      // the uses that live
  bool replacing_ GUARDED_BY(mutex_) = false;  // a reload waits to rename
};
