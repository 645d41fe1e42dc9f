/*
 * Publishes one event record to JetStream under an id derived from its object, and turns the
 * acknowledgement's duplicate flag into the result.
 */
#include "events/jetstream/stream_publisher.h"

#include "events/jetstream/nats_handle.h"
#include "events/jetstream/queued_event.h"
#include "text/query_escape.h"

namespace events {

std::string objectMessageId(std::string_view bucket, std::string_view key, std::string_view eTag,
                            std::string_view versionId) {
  std::string id =
      text::queryEscape(bucket) + "/" + text::queryEscape(key) + " " + text::queryEscape(eTag);
  // Bucket "b", key "k" and ETag "e" give "b/k e"; version "v" makes it "b/k e v".
  if (!versionId.empty()) {
    id += " " + text::queryEscape(versionId);
  }
  return id;
}

Result<bool> publishEvent(const NatsConnection& nats, const EventRecord& record) {
  const NatsOptions& target = nats.options();
  const ObjectInfo& object = record.s3.object;
  const std::string document = queuedEventDocument(record);
  const std::string messageId =
      objectMessageId(record.s3.bucket.name, object.key, object.eTag, object.versionId);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  // The options only point at the text, so messageId must outlive the js_Publish call.
  options.MsgId = messageId.c_str();
  options.ExpectStream = target.stream.c_str();
  OwnedPubAck acknowledged;
  const natsStatus status =
      js_Publish(filled(acknowledged), nats.jetStream(), target.subject.c_str(), document.data(),
                 static_cast<int>(document.size()), &options, nullptr);
  // filled() hands over the acknowledgement when the statement above ends, so it is read only from
  // here on, and only after NATS_OK.
  if (status != NATS_OK) {
    return std::unexpected(nats.failure("publishing to " + target.subject, status));
  }
  return !acknowledged->Duplicate;
}

}  // namespace events
