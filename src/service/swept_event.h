// The event a sweep publishes for an object it found, when the broker is the event source: the
// record the local server would have sent for the object's creation.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "events/notification.h"
#include "store/object_info.h"

// The user metadata of a HEAD in the form an event carries it: each x-amz-meta-* name in its
// canonical form ("X-Amz-Meta-Multi-Word") and the content type as "content-type".
std::map<std::string, std::string> eventMetadata(const store::ObjectHead& head);

// The record of an "s3:ObjectCreated:Put" of (bucket, key) as the HEAD `head` tells of it: its
// size, ETag (without quotes), content type and user metadata in an event's form
// (eventMetadata), the named version `version` when given, and `now` as the event's time.
// Its configuration id is "sealrelay-sweep" and its user agent "sealrelay", so that a reader can
// tell a swept object's event from the server's.
events::EventRecord sweptEventRecord(const std::string& bucket, const std::string& key,
                                     const store::VersionId& version, const store::ObjectHead& head,
                                     std::chrono::system_clock::time_point now);
