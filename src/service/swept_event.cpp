/*
 * Builds an event record out of a bucket, a key and the answer to a HEAD, without sending it.
 * sweptEventRecord sets the fixed fields, copies what the HEAD tells and leaves the user metadata
 * to eventMetadata. The helpers before it only reshape text. No state is kept between calls, and
 * the caller passes the time in, so equal arguments give equal records.
 */
#include "service/swept_event.h"

#include <ctime>

#include "text/ascii.h"

namespace {

// "x-amz-meta-multi-word" as "X-Amz-Meta-Multi-Word": each word's first letter upper-case, the
// rest lower-case.
std::string canonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  bool wordStart = true;
  for (char& c : canonical) {
    // Only a hyphen starts a new word, so a letter after a digit is lowered: "x-amz-meta-v2B"
    // becomes "X-Amz-Meta-V2b".
    c = wordStart ? text::asciiUpper(c) : text::asciiLower(c);
    wordStart = c == '-';
  }
  return canonical;
}

// "2026-12-30T08:40:12Z": the time in UTC, to the second, as event times are written.
std::string eventTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&seconds, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

std::string unquoted(const std::string& eTag) {
  // The size check keeps a single quote character from counting as both the opening and the
  // closing one. A weak tag such as W/"ab" begins with W and stays whole.
  if (eTag.size() >= 2 && eTag.front() == '"' && eTag.back() == '"') {
    return eTag.substr(1, eTag.size() - 2);
  }
  return eTag;
}

}  // namespace

events::EventRecord sweptEventRecord(const std::string& bucket, const std::string& key,
                                     const store::VersionId& version, const store::ObjectHead& head,
                                     std::chrono::system_clock::time_point now) {
  events::EventRecord record;
  record.eventVersion = "2.0";
  record.eventSource = "minio:s3";
  record.eventTime = eventTime(now);
  record.eventName = "s3:ObjectCreated:Put";
  record.s3.s3SchemaVersion = "1.0";
  record.s3.configurationId = "sealrelay-sweep";
  record.s3.bucket.name = bucket;
  record.s3.bucket.arn = "arn:aws:s3:::" + bucket;
  events::ObjectInfo& object = record.s3.object;
  object.key = key;
  // A HEAD without a size gives 0, the same as an empty object.
  object.size = static_cast<std::int64_t>(head.size.value_or(0));
  object.eTag = unquoted(head.version.eTag);
  object.contentType = head.contentType.value_or("");
  object.versionId = version.value_or("");
  object.userMetadata = eventMetadata(head);
  record.source.userAgent = "sealrelay";
  return record;
}

std::map<std::string, std::string> eventMetadata(const store::ObjectHead& head) {
  std::map<std::string, std::string> metadata;
  for (const store::Header& header : head.userMetadata) {
    // Names that differ only in case fall on one entry, and the later header's value stays.
    metadata[canonicalHeaderName(header.name)] = header.value;
  }
  // The lower-case key cannot meet a header's entry, since a canonical name would read
  // "Content-Type".
  if (head.contentType) {
    metadata["content-type"] = *head.contentType;
  }
  return metadata;
}
