#include "service/service_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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
    text = "Moving " + text::printable(counts.inFlight.front().name);
  } else if (counts.inFlight.size() > 1) {
    text = "Moving " + counted(counts.inFlight.size(), "object", "objects");
  }
  std::uint64_t read = 0;
  std::optional<std::uint64_t> size = 0;
  for (const metrics::ObjectInHand& object : counts.inFlight) {
    read += object.read;
    size = object.size && size ? std::optional(*size + *object.size) : std::nullopt;
  }
  if (!counts.inFlight.empty() && (read > 0 || size)) {
    text += ": " + progressText(read, size);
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

std::string progressText(std::uint64_t read, std::optional<std::uint64_t> size) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  const std::uint64_t larger = std::max(read, size.value_or(0));
  if (larger < 1024) {
    return std::to_string(read) + (size ? " of " + std::to_string(*size) : "") + " B";
  }
  std::size_t unit = 0;
  double scale = 1024;
  // The next unit once the amount would show as 1024.0 in this one.
  while (unit + 1 < std::size(kUnits) && static_cast<double>(larger) / scale >= 1023.95) {
    scale *= 1024;
    ++unit;
  }
  const auto amount = [&](std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / scale);
    return std::string(text);
  };
  return amount(read) + (size ? " of " + amount(*size) : "") + " " + kUnits[unit];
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
  metrics::processCounters().onRead(&ServiceManager::objectProgressed);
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

void ServiceManager::objectProgressed() {
  ServiceManager* manager = processManager;
  if (manager == nullptr) {
    return;
  }
  os::MutexLock lock(manager->mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!manager->ready_ || now - manager->lastProgressNote_ < kProgressPause) {
    return;
  }
  manager->lastProgressNote_ = now;
  manager->tell("STATUS=" + currentStatus(manager->warning_));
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
