#include "key/key_keeper.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "metrics/counters.h"
#include "output/output.h"

namespace {

// How often the key's expiry is looked at while the service runs.
constexpr std::chrono::hours kExpiryLookEvery{24};

}  // namespace

KeyKeeper::KeyKeeper(RecipientKey& key, Warn warn, const os::Cancellation& stop)
    : key_(key), warn_(std::move(warn)), stop_(stop) {
  noteUse(key_.current());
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
    if (stop_.cancelled()) {
      // The service is ending: the key stays as it is.
    } else if (asked) {
      reloadNow();
    } else {
      lookAtExpiry();
    }
    lock.lock();
  }
}

void KeyKeeper::reloadNow() {
  Result<KeyUse> use = key_.reload(stop_);
  if (!use) {
    if (!stop_.cancelled()) {  // a reload cut off by a stop request did not fail
      printNote("the key was not reloaded: " + use.error().message);
    }
    return;
  }
  printLine("Recipient key reloaded: " + use->fingerprint);
  if (std::optional<std::string> warning = expiryWarning(*use, std::time(nullptr))) {
    printNote(*warning);
  }
  noteUse(*use);
}

// The key file in use, checked again: a key that stopped being able to encrypt, or whose use ends
// soon, is told on standard error and to `warn_`.
void KeyKeeper::lookAtExpiry() {
  Result<KeyUse> use = key_.lookAgain(stop_);
  if (!use && stop_.cancelled()) {
    return;
  }
  std::optional<std::string> warning =
      use ? expiryWarning(*use, std::time(nullptr)) : std::optional(use.error().message);
  if (warning) {
    printNote(*warning);
  }
  warn_(std::move(warning));
}

// The key in use from now on: its expiry warning, if any, to `warn_` and its expiry in the
// metrics.
void KeyKeeper::noteUse(const KeyUse& use) {
  warn_(expiryWarning(use, std::time(nullptr)));
  metrics::processCounters().setKeyExpiry(
      use.until ? std::optional(std::chrono::system_clock::from_time_t(*use.until)) : std::nullopt);
}
