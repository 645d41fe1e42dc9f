// What the tests against a real nats-server share: its address and connections to it.
#pragma once

#include <memory>
#include <string>

#include "events/jetstream/nats_connection.h"

namespace events {

// A name no other test uses, of letters, digits and "-".
std::string uniqueName(const std::string& prefix);

// The options of a connection to the server that scripts/test.sh started and named in
// SEALRELAY_NATS (a test failure without it), with a stream, subject and lease bucket of unique
// names, none of them made.
NatsOptions testOptions();

// A connection with `options`, as one instance of the service has; a test failure and nullptr
// when it cannot be made.
std::unique_ptr<NatsConnection> connect(const NatsOptions& options);

// Makes the stream options.stream on options.subject, with the defaults otherwise (a duplicate
// window of two minutes); a test failure when it cannot be made.
void makeStream(const NatsConnection& connection, const NatsOptions& options);

}  // namespace events
