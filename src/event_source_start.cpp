/*
 * Chooses the service's event source by whether `app.nats` is set, a JetStream consumer or else
 * the local store's listen stream, and returns it behind the common interface.
 */
#include "event_source_start.h"

#include <string>

#include "events/jetstream_source.h"
#include "events/subscription.h"
#include "output.h"

Result<std::unique_ptr<events::EventSource>> startEventSource(App& app) {
  if (!app.nats) {
    return std::unique_ptr<events::EventSource>(events::Subscription::start(*app.local));
  }
  // One message in hand per transfer: with 4 transfers, fetching pauses while 4 are unsettled.
  Result<std::unique_ptr<events::JetStreamSource>> source =
      events::JetStreamSource::start(*app.nats, static_cast<unsigned>(app.transfers.size()),
                                     [](const std::string& line) { printLine(line); });
  if (!source) {
    return std::unexpected(source.error());
  }
  return std::unique_ptr<events::EventSource>(std::move(*source));
}

// Tests `app.nats` as startEventSource() does, so the text fits the source being started.
const char* eventSourceWait(const App& app) {
  return app.nats ? "binding to the NATS consumer"
                  : "waiting for the local store to answer the listen request";
}
