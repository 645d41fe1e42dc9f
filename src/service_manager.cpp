/*
 * Keeps the count of moved objects, the time of the last one and the current warning, and sends
 * them as status notes to the service manager. Each public method takes the mutex, changes the
 * state and calls tell while still holding it, so notes leave in the order of the changes they
 * describe. A note that fails never reaches the caller as an error.
 */
#include "service_manager.h"

#include <cstdlib>
#include <utility>

#include "output.h"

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

std::string droppedNoteLine(const std::optional<Error>& failure) {
  return "Status note dropped: " +
         (failure ? failure->message : std::string("the service manager's socket is full")) +
         "; later drops are not reported";
}

ServiceManager::ServiceManager() {
  // gpg, a child, does not look at NOTIFY_SOCKET, so the variable stays set.
  const char* address = std::getenv("NOTIFY_SOCKET");
  // Unset and empty both leave socket_ without a value, which turns tell into a no-op. A failed
  // open is kept in socket_ as its error and comes out at the first note.
  if (address != nullptr && *address != '\0') {
    socket_ = os::DatagramSocket::open(address);
  }
}

void ServiceManager::ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  tell("READY=1\nSTATUS=" + statusText(moved_, lastMoved_, warning_));
}

void ServiceManager::warn(std::optional<std::string> warning) {
  std::lock_guard lock(mutex_);
  warning_ = std::move(warning);
  // Before ready() the warning is only stored; ready() then sends it along with READY=1.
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
  std::lock_guard lock(mutex_);
  tell("STOPPING=1\nSTATUS=Stopping");
}

void ServiceManager::tell(const std::string& state) {
  if (!socket_) {
    return;
  }
  std::optional<Error> failure;
  // The outer optional was checked above; this looks at the Result inside, which holds an error
  // when the socket could not be opened.
  if (!*socket_) {
    failure = socket_->error();
  } else if (Result<os::DatagramSocket::Sent> sent = (*socket_)->send(state); !sent) {
    // A send that neither failed nor delivered leaves `failure` empty, which droppedNoteLine words
    // as a full socket.
    failure = sent.error();
  } else if (*sent == os::DatagramSocket::Sent::delivered) {
    return;
  }
  if (!dropSaid_) {
    dropSaid_ = true;
    printNote(droppedNoteLine(failure));
  }
}
