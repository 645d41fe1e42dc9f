// The recipient key while the service runs: a reload (SIGHUP) provisions the key again as at start
// and puts it in place only once it has been checked, and only while no object is being moved; a
// look once a day warns of a key whose use ends soon.
#pragma once

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include "key/key_check.h"
#include "os/mutex.h"
#include "result/result.h"
#include "service/service_manager.h"
#include "settings/settings.h"

// Threads: reload() and use() may be called from any thread; the keeper's own thread reloads and
// looks at the key. `mutex_` guards the fields below it.
class KeyKeeper {
 public:
  // How the key was provisioned at start: the key file (Key.LocalPath of `config`, downloaded
  // there when `downloaded`), the pin and what the check found.
  struct Start {
    bool downloaded = false;
    std::optional<std::string> pinned;
    KeyUse use;
  };

  // Starts the keeper's thread. The status text of `manager` ends with the key's expiry warning,
  // if any, from now on, and the metrics hold the key's expiry; both follow each reload.
  KeyKeeper(const AppConfig& config, Start start, ServiceManager& manager);
  ~KeyKeeper();
  KeyKeeper(const KeyKeeper&) = delete;
  KeyKeeper& operator=(const KeyKeeper&) = delete;

  // While one lives, the key file stays as it is: a reload puts a new key in place once every
  // use has ended, and a use begun while it does so waits for it.
  class Use {
   public:
    explicit Use(KeyKeeper& keeper);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    KeyKeeper& keeper_;
  };

  // Asks for a reload and returns at once. The keeper's thread then provisions the key as at
  // start: the key object is downloaded beside the key file ("_key.gpg.new"), checked (pin, and
  // that it can encrypt) and renamed onto the key file; a configured key file is checked where it
  // is. It prints "Recipient key reloaded: FPR", or on standard error "the key was not reloaded:
  // TEXT" and keeps the key file as it was.
  void reload();

 private:
  void run();
  Status reloadNow();
  void lookAtExpiry();
  void noteUse(const KeyUse& use);
  Status replace(const std::string& fresh);

  const AppConfig& config_;
  const Start start_;
  ServiceManager& manager_;
  os::Mutex mutex_;
  std::condition_variable changed_;
  unsigned inUse_ GUARDED_BY(mutex_) = 0;
  bool replacing_ GUARDED_BY(mutex_) = false;
  bool reloadAsked_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};
