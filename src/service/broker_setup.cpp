#include "service/broker_setup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "events/jetstream/jetstream_source.h"
#include "events/jetstream/key_lease.h"
#include "events/jetstream/nats_connection.h"
#include "events/jetstream/stream_setup.h"
#include "output/output.h"
#include "service/event_source_start.h"
#include "service/retry_line.h"
#include "settings/checked_settings.h"

namespace {

std::string wholeSeconds(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// Prints "WHAT: TEXT", or "WHAT: refused: REASON" for an error; true when it was no error.
template <class T, class Describe>
bool report(const std::string& what, const Result<T>& result, Describe describe) {
  printLine(what + ": " + (result ? describe(*result) : "refused: " + result.error().message));
  return result.has_value();
}

bool setUpStream(const events::NatsConnection& nats) {
  const events::NatsOptions& options = nats.options();
  return report("stream " + events::quotedName(options.stream), events::prepareStream(nats),
                [&](const events::PreparedStream& stream) {
                  return stream.made
                             ? "made on the subject " + events::quotedName(options.subject) +
                                   " (file storage, messages kept 7 days)"
                             : "found, holding " + std::to_string(stream.messages) + " messages";
                });
}

// The consumer's deadline, when it is there.
std::optional<std::chrono::milliseconds> setUpConsumer(const events::NatsConnection& nats) {
  const Result<events::PreparedConsumer> consumer = events::prepareConsumer(nats);
  report("consumer " + events::quotedName(nats.options().consumer), consumer,
         [](const events::PreparedConsumer& prepared) {
           return std::string(prepared.made ? "made" : "found") + " (acknowledgement deadline " +
                  wholeSeconds(prepared.deadline) + ")";
         });
  return consumer ? std::optional(consumer->deadline) : std::nullopt;
}

struct PreparedLeases {
  bool made;
  std::chrono::seconds expiry;
};

// The lease bucket, made when missing and checked against the consumer's deadline as start
// checks it.
Result<PreparedLeases> prepareLeaseBucket(const events::NatsConnection& nats,
                                          std::chrono::milliseconds deadline) {
  Result<bool> existed = events::leaseBucketExists(nats);
  if (!existed) {
    return std::unexpected(existed.error());
  }
  Result<std::unique_ptr<events::LeaseBucket>> bucket =
      events::LeaseBucket::open(nats, leaseExpiry(nats.options()), "sealrelay --setup-nats");
  if (!bucket) {
    return std::unexpected(bucket.error());
  }
  if (Status outlasts = (*bucket)->outlasts(deadline); !outlasts) {
    return std::unexpected(outlasts.error());
  }
  return PreparedLeases{!*existed, (*bucket)->expiry()};
}

bool setUpLeaseBucket(const events::NatsConnection& nats, std::chrono::milliseconds deadline) {
  return report("lease bucket " + events::quotedName(nats.options().leases),
                prepareLeaseBucket(nats, deadline), [](const PreparedLeases& leases) {
                  return std::string(leases.made ? "made" : "found") + " (entries expire " +
                         wholeSeconds(leases.expiry) + " after their last write)";
                });
}

}  // namespace

int setUpBroker() {
  Result<CheckedSettings> settings = parseSettings(GetConfig());
  if (settings && !settings->nats) {
    settings = fail("LOCAL_NATS_URL is not set, so there is no broker to set up");
  }
  if (!settings) {
    printLine("settings: " + settings.error().message);
    return 1;
  }
  const events::NatsOptions& options = *settings->nats;
  Result<std::unique_ptr<events::NatsConnection>> nats =
      events::NatsConnection::open(options, nullptr, retryReporter("nats"));
  if (!nats) {
    printLine("NATS: " + nats.error().message);
    return 1;
  }
  if (!setUpStream(**nats)) {
    return 1;
  }
  const std::optional<std::chrono::milliseconds> deadline = setUpConsumer(**nats);
  const bool leases = setUpLeaseBucket(**nats, deadline.value_or(options.ackWait));
  return deadline && leases ? 0 : 1;
}
