// The notification document as the local server's queue targets publish it: one event record in
// "Records" beside "EventName" and "Key", the object key query-escaped in "Key" and in
// s3.object.key (the listen stream sends it as it is).
#pragma once

#include <string_view>

#include "events/notification.h"
#include "result/result.h"

namespace events {

// Decodes one message's document as decodeNotification does, then turns the first record's
// s3.object.key back into the key it escapes (text::queryUnescape). A key with a "%" that is not
// followed by two hex digits, or that does not unescape to UTF-8, is an error that quotes it;
// "EventName" and "Key" are not read.
Result<Notification> decodeQueuedNotification(std::string_view document);

}  // namespace events
