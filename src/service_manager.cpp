#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include "output.h"

namespace {

void tell(const std::string& state) {
  // unset_environment = 0: gpg, a child, does not look at NOTIFY_SOCKET.
  static_cast<void>(sd_notify(0, state.c_str()));
}

}  // namespace

std::string statusText(std::uint64_t moved, const std::optional<std::tm>& lastMoved) {
  if (moved == 0 || !lastMoved) {
    return "Waiting for events; no object moved yet";
  }
  return "Waiting for events; " + std::to_string(moved) + (moved == 1 ? " object" : " objects") +
         " moved, the last at " + timestamp(*lastMoved);
}

void ServiceManager::ready() {
  std::lock_guard lock(mutex_);
  tell("READY=1\nSTATUS=" + statusText(moved_, lastMoved_));
}

void ServiceManager::objectMoved() {
  std::lock_guard lock(mutex_);
  ++moved_;
  lastMoved_ = localTimeNow();
  tell("STATUS=" + statusText(moved_, lastMoved_));
}

void ServiceManager::stopping() {
  tell("STOPPING=1\nSTATUS=Stopping");
}
