#include "events/jetstream/queued_notification.h"

#include <optional>
#include <string>

#include "text/excerpt.h"
#include "text/query_escape.h"
#include "text/utf8.h"

namespace events {

Result<Notification> decodeQueuedNotification(std::string_view document) {
  Result<Notification> notification = decodeNotification(document);
  if (!notification || notification->records.empty()) {
    return notification;
  }
  std::string& key = notification->records.front().s3.object.key;
  std::optional<std::string> raw = text::queryUnescape(key);
  if (!raw || !text::isValidUtf8(*raw)) {
    return fail("the object key \"" + text::excerpt(key) + "\" is not query-escaped UTF-8");
  }
  key = std::move(*raw);
  return notification;
}

}  // namespace events
