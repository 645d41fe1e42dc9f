// Which event source feeds the loop: the JetStream consumer when LOCAL_NATS_URL is set, else the
// listen stream.
#pragma once

#include <chrono>
#include <memory>

#include "events/event_source.h"
#include "events/jetstream/nats_options.h"
#include "result/result.h"
#include "service/init.h"

// With app.nats, the JetStream source bound to its consumer (events/jetstream_source.h), with as
// many messages in hand as objects may be in flight (app.transfers) and its lines printed as
// progress lines, and each object's lease taken in the bucket app.nats->options().leases
// (created when missing, with entries that expire after twice LOCAL_NATS_ACK_WAIT; its entries
// must outlast the consumer's deadline: events/lease_hold.h) before its event is handed out, the
// stream checked first; a stream that does not exist, a consumer that cannot be bound or a lease
// bucket that cannot be used is the error. Else the listen stream on app.local, which starts at
// once.
Result<std::unique_ptr<events::EventSource>> startEventSource(App& app);

// How long a lease lives after its last write, as the lease bucket is made: twice
// LOCAL_NATS_ACK_WAIT.
std::chrono::seconds leaseExpiry(const events::NatsOptions& options);

// What the service manager's status says start-up waits for while the source starts.
const char* eventSourceWait(const App& app);
