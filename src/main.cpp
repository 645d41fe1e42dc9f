// sealrelay: every object created on the local object server is encrypted with gpg, moved to
// the target store as KEY.gpg and removed locally.
#include "fatal.h"
#include "init.h"
#include "loop.h"
#include "process/runner.h"
#include "store/http.h"
#include "store/listen.h"

int main() {
  process::ignoreWriteSignals();
  store::initTransport();

  App app = init_app();
  std::unique_ptr<store::Subscription> subscription = store::Subscription::start(*app.local);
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
  return 0;
}
