#include "service/retry_line.h"

#include "metrics/counters.h"
#include "output/output.h"
#include "service/service_manager.h"

namespace {

// Milliseconds as seconds with one decimal, rounded down: "0.7", "12.0".
std::string secondsText(std::chrono::milliseconds pause) {
  const auto tenths = pause.count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string retryLine(const os::RetryNote& note) {
  return "Retrying " + note.method + " \"" + note.url + "\" in " + secondsText(note.pause) +
         " s, attempt " + std::to_string(note.attempt) + " of " + std::to_string(note.attempts) +
         ": " + note.reason;
}

os::RetryObserver retryReporter(const std::string& store) {
  return [store](const os::RetryNote& note) {
    metrics::processCounters().retried(store);
    const std::string line = retryLine(note);
    printNote(line);
    ServiceManager::startingUp(line);
  };
}
