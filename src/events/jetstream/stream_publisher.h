// Publishing event documents into the JetStream stream the events are consumed from.
#pragma once

#include <string>
#include <string_view>

#include "events/jetstream/nats_connection.h"
#include "events/notification.h"
#include "result/result.h"

namespace events {

// The message id of the event of one version of an object: "BUCKET/KEY ETAG", followed by
// " VERSION" for a named version, each part query-escaped (so no blank, line break or other
// control gets into the header). The same object found twice gets the same id, which the
// stream's duplicate window drops.
std::string objectMessageId(std::string_view bucket, std::string_view key, std::string_view eTag,
                            std::string_view versionId);

// Publishes the event `record` to nats.options().subject in the queue targets' form
// (queuedEventDocument), with header Nats-Msg-Id the objectMessageId of its object, and waits for
// the stream's acknowledgement: true when the stream stored it, false when it dropped it as one
// it already holds under that id. An error when no stream, or another than nats.options().stream,
// acknowledged it within the JetStream context's wait.
Result<bool> publishEvent(const NatsConnection& nats, const EventRecord& record);

}  // namespace events
