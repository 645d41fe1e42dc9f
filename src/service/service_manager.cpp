#include "service/service_manager.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "output/output.h"
#include "text/printable.h"

namespace {

// The process's manager, which start-up's notes go to.
std::atomic<ServiceManager*> processManager = nullptr;

std::string counted(std::uint64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The status text of the process's counters now.
std::string currentStatus(const std::optional<std::string>& warning) {
  const metrics::Snapshot counts = metrics::processCounters().snapshot();
  std::optional<std::tm> lastMove;
  if (counts.lastMove) {
    const std::time_t when = std::chrono::system_clock::to_time_t(*counts.lastMove);
    std::tm local{};
    if (::localtime_r(&when, &local) != nullptr) {
      lastMove = local;
    }
  }
  return statusText(counts, lastMove, warning);
}

}  // namespace

std::string statusText(const metrics::Snapshot& counts, const std::optional<std::tm>& lastMove,
                       const std::optional<std::string>& warning) {
  std::string text = "Waiting for events";
  if (counts.inFlight.size() == 1) {
    text = "Moving " + text::printable(counts.inFlight.front());
  } else if (counts.inFlight.size() > 1) {
    text = "Moving " + counted(counts.inFlight.size(), "object", "objects");
  }
  if (counts.objectsMoved == 0 || !lastMove) {
    text += "; no object moved yet";
  } else {
    text += "; " + counted(counts.objectsMoved, "object", "objects") + " moved, the last at " +
            timestamp(*lastMove);
  }
  if (counts.uploadsFailed() > 0) {
    text += "; " + counted(counts.uploadsFailed(), "upload", "uploads") + " failed";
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
  if (address != nullptr && *address != '\0') {
    socket_ = os::DatagramSocket::open(address);
  }
  processManager = this;
}

ServiceManager::~ServiceManager() {
  ServiceManager* self = this;
  processManager.compare_exchange_strong(self, nullptr);
}

void ServiceManager::ready() {
  os::MutexLock lock(mutex_);
  ready_ = true;
  tell("READY=1\nSTATUS=" + currentStatus(warning_));
}

void ServiceManager::warn(std::optional<std::string> warning) {
  os::MutexLock lock(mutex_);
  warning_ = std::move(warning);
  if (ready_) {
    tell("STATUS=" + currentStatus(warning_));
  }
}

void ServiceManager::progressed() {
  os::MutexLock lock(mutex_);
  tell("STATUS=" + currentStatus(warning_));
}

void ServiceManager::startingUp(const std::string& what) {
  ServiceManager* manager = processManager;
  if (manager == nullptr) {
    return;
  }
  os::MutexLock lock(manager->mutex_);
  if (!manager->ready_) {
    manager->tell("STATUS=Starting: " + text::printable(what));
  }
}

void ServiceManager::stopping() {
  os::MutexLock lock(mutex_);
  tell("STOPPING=1\nSTATUS=Stopping");
}

void ServiceManager::tell(const std::string& state) {
  if (!socket_) {
    return;
  }
  std::optional<Error> failure;
  if (!*socket_) {
    failure = socket_->error();
  } else if (Result<os::DatagramSocket::Sent> sent = (*socket_)->send(state); !sent) {
    failure = sent.error();
  } else if (*sent == os::DatagramSocket::Sent::delivered) {
    return;
  }
  if (!dropSaid_) {
    dropSaid_ = true;
    printNote(droppedNoteLine(failure));
  }
}
