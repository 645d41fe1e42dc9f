// sealrelay: every object created on the local object server is encrypted with gpg, moved to
// the target store as KEY.gpg and removed locally.
#include <unistd.h>

#include <atomic>

#include "fatal.h"
#include "init.h"
#include "loop.h"
#include "output.h"
#include "process/runner.h"
#include "stop_signal.h"
#include "store/http.h"
#include "store/listen.h"

int main() {
  blockStopSignals();
  process::ignoreWriteSignals();
  store::initTransport();

  App app = init_app();
  std::unique_ptr<store::Subscription> subscription = store::Subscription::start(*app.local);
  // A stop request closes the queue: the object in hand finishes, then the loop ends. A second
  // one gives up on the object: its upload is aborted and the local object stays.
  std::atomic<int> stopSignal = 0;
  watchStopSignals(
      [&](int signal) {
        stopSignal = signal;
        subscription->stop();
      },
      [&](int signal) {
        static_cast<void>(app.target->abortUploadInProgress());
        fatalStop(Error{"stopped by a second " + stopSignalName(signal) +
                        " while an object was in hand"});
      });
  while (std::optional<Result<store::Notification>> notification = subscription->next()) {
    if (!*notification) {
      fatalStop(notification->error());
    }
    const std::vector<store::EventRecord>& records = notification->value().records;
    if (records.empty()) {
      continue;  // nothing to handle
    }
    if (Status handled = processNotification(app.config, *app.local, *app.target, records.front());
        !handled) {
      fatalStop(handled.error());
    }
  }
  if (stopSignal != 0) {
    printLine("Stopped on " + stopSignalName(stopSignal));
  }
  // Nothing is in hand. The reader may still wait on the network, so leave without waiting.
  _exit(0);
}
