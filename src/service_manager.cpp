#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include "output.h"

namespace {

void tell(const std::string& state) {
  // unset_environment = 0: gpg, a child, does not look at NOTIFY_SOCKET.
  static_cast<void>(sd_notify(0, state.c_str()));
}

}  // namespace

std::string statusText(std::uint64_t moved, const std::optional<std::tm>& lastMoved,
                       const std::optional<std::string>& warning) {
  std::string text = "Waiting for events; ";
  if (moved == 0 || !lastMoved) {
    text += "no object moved yet";
  } else {
    text += std::to_string(moved) + (moved == 1 ? " object" : " objects") + " moved, the last at " +
            timestamp(*lastMoved);
  }
  return warning ? text + "; " + *warning : text;
}

void ServiceManager::ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  tell("READY=1\nSTATUS=" + statusText(moved_, lastMoved_, warning_));
}

void ServiceManager::warn(std::optional<std::string> warning) {
  std::lock_guard lock(mutex_);
  warning_ = std::move(warning);
  if (ready_) {
    tell("STATUS=" + statusText(moved_, lastMoved_, warning_));
  }
}

void ServiceManager::objectMoved() {
  std::lock_guard lock(mutex_);
  ++moved_;
  lastMoved_ = localTimeNow();
  tell("STATUS=" + statusText(moved_, lastMoved_, warning_));
}

void ServiceManager::stopping() {
  tell("STOPPING=1\nSTATUS=Stopping");
}
