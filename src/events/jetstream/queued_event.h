// The notification document in the form the local server's queue targets publish it: one event
// record, beside "EventName" and "Key", with the object key query-escaped.
#pragma once

#include <string>

#include "events/notification.h"

namespace events {

// `record` as one JSON document {"EventName": its event name, "Key": "BUCKET/KEY", "Records":
// [record]}, KEY query-escaped (text/query_escape.h) in "Key" and in s3.object.key, the record's
// members named as the listen stream names them and an empty version id left out. Text that is
// no UTF-8 (from user metadata) is written with U+FFFD in its place.
std::string queuedEventDocument(const EventRecord& record);

}  // namespace events
