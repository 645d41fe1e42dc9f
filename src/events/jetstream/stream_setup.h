// The stream that the local server's NATS target publishes its events into, made on request
// (`sealrelay --setup-nats`) for an operator without a NATS command-line client.
#pragma once

#include <cstdint>

#include "events/jetstream/nats_connection.h"
#include "result/result.h"

namespace events {

// What prepareStream found.
struct PreparedStream {
  bool made = false;           // true: it was missing and is made now
  std::uint64_t messages = 0;  // the messages it holds
};

// Whether the stream nats.options().stream exists; an error when it cannot be asked.
Result<bool> streamExists(const NatsConnection& nats);

// The stream nats.options().stream as it is when it exists, never changed; when missing, made on
// the subject nats.options().subject with the settings the service is meant for: file storage,
// messages kept 7 days whether acknowledged or not (the oldest go first at a limit, so the
// local server's publications are never refused), a duplicate window of 2 minutes for the
// message ids of the sweep's publications, one replica. An error when it cannot be asked or made.
Result<PreparedStream> prepareStream(const NatsConnection& nats);

}  // namespace events
