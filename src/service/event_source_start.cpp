#include "service/event_source_start.h"

#include <unistd.h>

#include <array>
#include <string>

#include "events/jetstream/jetstream_source.h"
#include "events/jetstream/lease_hold.h"
#include "events/listen/subscription.h"
#include "output/output.h"

namespace {

// A lease outlives the acknowledgement deadline, so that a message redelivered while its first
// holder is still at work (its extensions lost) finds the key held; and it ends on its own after
// a crash, so that the key comes free a little after the crashed holder's messages come again.
constexpr int kLeaseExpiryInDeadlines = 2;

// What a lease tells of its holder, for people looking into the bucket: "HOST pid PID".
std::string holderName() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) {
    host[0] = '\0';
  }
  return std::string(host.data()) + " pid " + std::to_string(::getpid());
}

}  // namespace

Result<std::unique_ptr<events::EventSource>> startEventSource(App& app) {
  if (!app.nats) {
    return std::unique_ptr<events::EventSource>(events::Subscription::start(*app.local));
  }
  // One key in one instance's hands at a time: each message's object is leased before its event
  // is handed out, and the lease goes once the message is settled. With the removal guard, that
  // makes the last version written the one that ends on the target: the holder reads the
  // object's current version, uploads it and removes it only if it is still that version (the
  // DELETE carries If-Match on it); a version written after the read stays local and its own
  // event, delivered at least once, comes to whichever instance holds the key next, which reads
  // and uploads it after the first upload ended. Without the lease, two instances could upload
  // an older and a newer version at once, the older landing last while the newer was removed.
  const events::LineTeller tell = [](const std::string& line) { printLine(line); };
  Result<std::unique_ptr<events::JetStreamSource>> source = events::JetStreamSource::start(
      *app.nats, static_cast<unsigned>(app.transfers.size()), tell,
      events::leaseHoldsIn(*app.nats, leaseExpiry(app.nats->options()), holderName(), tell));
  if (!source) {
    return std::unexpected(source.error());
  }
  return std::unique_ptr<events::EventSource>(std::move(*source));
}

std::chrono::seconds leaseExpiry(const events::NatsOptions& options) {
  return options.ackWait * kLeaseExpiryInDeadlines;
}

const char* eventSourceWait(const App& app) {
  return app.nats ? "binding to the NATS consumer"
                  : "waiting for the local store to answer the listen request";
}
