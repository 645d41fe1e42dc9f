#include "service/key_keeper.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "metrics/counters.h"
#include "os/system_error.h"
#include "output/output.h"
#include "service/init.h"

namespace {

// How often the key's expiry is looked at while the service runs.
constexpr std::chrono::hours kExpiryLookEvery{24};

}  // namespace

KeyKeeper::KeyKeeper(const AppConfig& config, Start start, ServiceManager& manager)
    : config_(config), start_(std::move(start)), manager_(manager) {
  noteUse(start_.use);
  thread_ = std::thread([this] { run(); });
}

KeyKeeper::~KeyKeeper() {
  {
    os::MutexLock lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

KeyKeeper::Use::Use(KeyKeeper& keeper) : keeper_(keeper) {
  os::MutexLock lock(keeper_.mutex_);
  lock.wait(keeper_.changed_, [this]() REQUIRES(keeper_.mutex_) { return !keeper_.replacing_; });
  ++keeper_.inUse_;
}

KeyKeeper::Use::~Use() {
  {
    os::MutexLock lock(keeper_.mutex_);
    --keeper_.inUse_;
  }
  keeper_.changed_.notify_all();
}

void KeyKeeper::reload() {
  {
    os::MutexLock lock(mutex_);
    reloadAsked_ = true;
  }
  changed_.notify_all();
}

void KeyKeeper::run() {
  os::MutexLock lock(mutex_);
  for (;;) {
    const bool asked = lock.waitFor(changed_, kExpiryLookEvery,
                                    [this]() REQUIRES(mutex_) { return reloadAsked_ || ending_; });
    if (ending_) {
      return;
    }
    reloadAsked_ = false;
    lock.unlock();
    if (!asked) {
      lookAtExpiry();
    } else if (Status reloaded = reloadNow(); !reloaded) {
      printNote("the key was not reloaded: " + reloaded.error().message);
    }
    lock.lock();
  }
}

// The key file in use, checked again: a key that stopped being able to encrypt, or whose use ends
// soon, is told on standard error and in the status text.
void KeyKeeper::lookAtExpiry() {
  Result<KeyUse> use = checkRecipientKey(config_.Key.LocalPath, start_.pinned);
  std::optional<std::string> warning =
      use ? expiryWarning(*use, std::time(nullptr)) : std::optional(use.error().message);
  if (warning) {
    printNote(*warning);
  }
  manager_.warn(std::move(warning));
}

Status KeyKeeper::reloadNow() {
  const std::string& keyFile = config_.Key.LocalPath;
  std::string checked = keyFile;
  if (start_.downloaded) {
    Result<std::unique_ptr<store::Client>> target = getTargetMinio(config_);
    if (!target) {
      return std::unexpected(target.error());
    }
    checked = keyFile + ".new";
    static_cast<void>(::unlink(checked.c_str()));  // what an earlier reload may have left
    if (Status downloaded = downloadKey(config_, **target, checked); !downloaded) {
      return downloaded;
    }
  }
  Result<KeyUse> use = checkRecipientKey(checked, start_.pinned);
  if (!use) {
    if (checked != keyFile) {
      static_cast<void>(::unlink(checked.c_str()));
    }
    return std::unexpected(use.error());
  }
  if (checked != keyFile) {
    if (Status replaced = replace(checked); !replaced) {
      return replaced;
    }
  }
  printLine("Recipient key reloaded: " + use->fingerprint);
  if (std::optional<std::string> warning = expiryWarning(*use, std::time(nullptr))) {
    printNote(*warning);
  }
  noteUse(*use);
  return ok();
}

// The key in use from now on: its expiry warning, if any, in the status text and its expiry in
// the metrics.
void KeyKeeper::noteUse(const KeyUse& use) {
  manager_.warn(expiryWarning(use, std::time(nullptr)));
  metrics::processCounters().setKeyExpiry(
      use.until ? std::optional(std::chrono::system_clock::from_time_t(*use.until)) : std::nullopt);
}

// Renames `fresh` onto the key file once no object is being moved; none begins meanwhile.
Status KeyKeeper::replace(const std::string& fresh) {
  os::MutexLock lock(mutex_);
  replacing_ = true;
  lock.wait(changed_, [this]() REQUIRES(mutex_) { return inUse_ == 0; });
  Status renamed = ok();
  if (::rename(fresh.c_str(), config_.Key.LocalPath.c_str()) != 0) {
    renamed = std::unexpected(os::systemError("rename " + fresh));
  }
  replacing_ = false;
  lock.unlock();
  changed_.notify_all();
  return renamed;
}
