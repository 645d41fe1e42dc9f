#include "metrics/counters.h"

#include <algorithm>

namespace metrics {

std::uint64_t Snapshot::uploadsFailed() const {
  const auto found = failures.find("upload");
  return found == failures.end() ? 0 : found->second;
}

namespace {

std::vector<ObjectInHand>::iterator findInHand(std::vector<ObjectInHand>& inFlight,
                                               const std::string& name) {
  return std::find_if(inFlight.begin(), inFlight.end(),
                      [&](const ObjectInHand& object) { return object.name == name; });
}

}  // namespace

void Counters::objectBegun(std::string name, std::optional<std::uint64_t> size) {
  os::MutexLock lock(mutex_);
  state_.inFlight.push_back({std::move(name), size, 0});
}

void Counters::objectEnded(const std::string& name) {
  os::MutexLock lock(mutex_);
  const auto found = findInHand(state_.inFlight, name);
  if (found != state_.inFlight.end()) {
    state_.inFlight.erase(found);
  }
}

void Counters::objectRead(const std::string& name, std::uint64_t bytes) {
  {
    os::MutexLock lock(mutex_);
    const auto found = findInHand(state_.inFlight, name);
    if (found != state_.inFlight.end()) {
      found->read += bytes;
    }
  }
  if (void (*observer)() = readObserver_) {
    observer();
  }
}

void Counters::onRead(void (*observer)()) {
  readObserver_ = observer;
}

void Counters::objectMoved() {
  os::MutexLock lock(mutex_);
  ++state_.objectsMoved;
  state_.lastMove = std::chrono::system_clock::now();
}

void Counters::uploaded(std::uint64_t bytes) {
  os::MutexLock lock(mutex_);
  state_.bytesUploaded += bytes;
}

void Counters::moveFailed(const std::string& kind) {
  os::MutexLock lock(mutex_);
  ++state_.failures[kind];
}

void Counters::objectSkipped(const std::string& reason) {
  os::MutexLock lock(mutex_);
  ++state_.skipped[reason];
}

void Counters::retried(const std::string& store) {
  os::MutexLock lock(mutex_);
  ++state_.retries[store];
}

void Counters::sweepEnded(const std::string& outcome) {
  os::MutexLock lock(mutex_);
  ++state_.sweeps[outcome];
}

void Counters::setListening(bool listening) {
  os::MutexLock lock(mutex_);
  state_.listening = listening;
}

void Counters::setKeyExpiry(std::optional<std::chrono::system_clock::time_point> expiry) {
  os::MutexLock lock(mutex_);
  state_.keyExpiry = expiry;
}

Snapshot Counters::snapshot() const {
  os::MutexLock lock(mutex_);
  return state_;
}

Counters& processCounters() {
  static Counters counters;
  return counters;
}

}  // namespace metrics
