// The recipient key while the service runs: a reload (SIGHUP) provisions the key again as at start
// (RecipientKey::reload), and a look once a day warns of a key whose use ends soon.
#pragma once

#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "key/key_check.h"
#include "key/recipient_key.h"
#include "os/cancellation.h"
#include "os/mutex.h"

// Threads: reload() may be called from any thread; the keeper's own thread reloads and looks at
// the key. `mutex_` guards the fields below it.
class KeyKeeper {
 public:
  // Told the key's expiry warning, if any (nullopt: none), whenever the key was checked.
  using Warn = std::function<void(std::optional<std::string> warning)>;

  // Starts the keeper's thread. `warn` hears of the key's expiry warning from now on, and the
  // metrics hold the key's expiry; both follow each reload. Once `stop` is cancelled no reload
  // begins, and the requests and gpg runs of one in progress are given up without a note.
  KeyKeeper(RecipientKey& key, Warn warn, const os::Cancellation& stop);
  ~KeyKeeper();
  KeyKeeper(const KeyKeeper&) = delete;
  KeyKeeper& operator=(const KeyKeeper&) = delete;

  // Asks for a reload and returns at once. The keeper's thread then reloads the key: it prints
  // "Recipient key reloaded: FPR", or on standard error "the key was not reloaded: TEXT" and keeps
  // the key as it was.
  void reload();

 private:
  void run();
  void reloadNow();
  void lookAtExpiry();
  void noteUse(const KeyUse& use);

  RecipientKey& key_;
  const Warn warn_;
  const os::Cancellation& stop_;
  os::Mutex mutex_;
  std::condition_variable changed_;
  bool reloadAsked_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};
