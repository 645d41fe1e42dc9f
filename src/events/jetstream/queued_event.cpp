#include "events/jetstream/queued_event.h"

#include <nlohmann/json.hpp>

#include "text/query_escape.h"

namespace events {

namespace {

using nlohmann::json;

json identity(const Identity& who) {
  return {{"principalId", who.principalId}};
}

json object(const ObjectInfo& info, const std::string& escapedKey) {
  json written = {{"key", escapedKey},
                  {"size", info.size},
                  {"eTag", info.eTag},
                  {"contentType", info.contentType},
                  {"userMetadata", info.userMetadata},
                  {"sequencer", info.sequencer}};
  if (!info.versionId.empty()) {
    written["versionId"] = info.versionId;
  }
  return written;
}

}  // namespace

std::string queuedEventDocument(const EventRecord& record) {
  const S3Entity& s3 = record.s3;
  const std::string key = text::queryEscape(s3.object.key);
  const json written = {
      {"eventVersion", record.eventVersion},
      {"eventSource", record.eventSource},
      {"awsRegion", record.awsRegion},
      {"eventTime", record.eventTime},
      {"eventName", record.eventName},
      {"userIdentity", identity(record.userIdentity)},
      {"requestParameters", record.requestParameters},
      {"responseElements", record.responseElements},
      {"s3",
       {{"s3SchemaVersion", s3.s3SchemaVersion},
        {"configurationId", s3.configurationId},
        {"bucket",
         {{"name", s3.bucket.name},
          {"ownerIdentity", identity(s3.bucket.ownerIdentity)},
          {"arn", s3.bucket.arn}}},
        {"object", object(s3.object, key)}}},
      {"source",
       {{"host", record.source.host},
        {"port", record.source.port},
        {"userAgent", record.source.userAgent}}},
  };
  const json document = {{"EventName", record.eventName},
                         {"Key", s3.bucket.name + "/" + key},
                         {"Records", json::array({written})}};
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace events
