// The notification document of the listen stream: the event record types and the decoding of one
// line of the stream into them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace events {

struct Identity {
  std::string principalId;
};

struct BucketInfo {
  std::string name;
  Identity ownerIdentity;
  std::string arn;
};

struct ObjectInfo {
  std::string key;  // exactly as delivered: "%20" stays three characters
  std::int64_t size = 0;
  std::string eTag, contentType, versionId, sequencer;
  std::map<std::string, std::string> userMetadata;
};

struct S3Entity {
  std::string s3SchemaVersion, configurationId;
  BucketInfo bucket;
  ObjectInfo object;
};

struct Source {
  std::string host, port, userAgent;
};

struct EventRecord {
  std::string eventVersion, eventSource, awsRegion, eventTime, eventName;
  Identity userIdentity;
  std::map<std::string, std::string> requestParameters, responseElements;
  S3Entity s3;
  Source source;
};

struct Notification {
  // The first of the document's "Records", when it has any; only that one is ever handled, so the
  // others are checked and dropped.
  std::vector<EventRecord> records;
  std::size_t recordCount = 0;  // how many the document's "Records" holds
};

// Nesting deeper than this is refused; a notification document is five levels deep.
inline constexpr std::size_t kMaxNotificationDepth = 512;

// A map of the kept record (user metadata, request parameters, response elements) holds at most
// this many entries, so that a line of tiny entries cannot take many times its size in memory.
inline constexpr std::size_t kMaxNotificationMapEntries = 4096;

// The kept record holds at most this much text (names, values, map keys and values together); a
// real event holds a few kilobytes (keys take at most 1024 bytes, S3 user metadata 2 KB). With it,
// the records in hand, queued and being decoded stay small beside the 4 MiB line buffer.
inline constexpr std::size_t kMaxNotificationRecordText = 256 * 1024;

// The most bytes the parser may read before it can tell of a value, a member name or a bracket:
// the length of one string or number, or of a run of blanks. The parser holds what it read since
// its last event twice while it reads, and on an error copies it into its message several times
// more; the bound keeps that within a few MiB on every line, while a kept text has 256 KiB at
// most anyway.
inline constexpr std::size_t kMaxNotificationToken = 320 * 1024;

// Decodes one line of the stream: one JSON document, optionally preceded and followed by
// whitespace, read in one pass without building the document, so memory stays near the size of
// the first record. Member names match regardless of ASCII case; unknown members are ignored; a
// missing member or a null leaves its field empty. A member whose value has the wrong type (in
// any record), a "size" that is not an integer within 64 bits, an empty or blank line, a document
// that is not an object or null, anything after the document, nesting deeper than
// kMaxNotificationDepth, a string, number or run of blanks beyond kMaxNotificationToken, a kept
// map beyond kMaxNotificationMapEntries and a kept record beyond kMaxNotificationRecordText are
// errors. Text from the line (a bad token, a map key in a path) is cut to text::kExcerptBytes in
// the error's message.
Result<Notification> decodeNotification(std::string_view line);

}  // namespace events
