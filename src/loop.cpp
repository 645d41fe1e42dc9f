#include "loop.h"

#include <string>

#include "output.h"

namespace {

std::string eventLine(const events::BucketInfo& bucket, const events::ObjectInfo& object) {
  return formatMap(object.userMetadata, "bucket: " + bucket.name + " name: " + object.key +
                                            " size: " + std::to_string(object.size) +
                                            " user_meta: ");
}

// A failed upload leaves the object where it is and stops nothing else: it is only reported.
// Every other failure on an event ends the process.
Result<Outcome> settle(MoveStatus moved) {
  if (moved) {
    return *moved;
  }
  if (moved.error().concern == Concern::upload) {
    printLine(moved.error().error.message);
    return Outcome::kept;
  }
  return std::unexpected(std::move(moved.error().error));
}

}  // namespace

MoveStatus processNotification(const AppConfig& config, store::Client& local, store::Client& target,
                               const events::EventRecord& record) {
  const events::BucketInfo& bucket = record.s3.bucket;
  const events::ObjectInfo& object = record.s3.object;
  printLine(eventLine(bucket, object));
  if (object.userMetadata.contains(std::string(kEncryptedMark))) {
    printLine("Already encrypted");
    return Outcome::kept;
  }
  return processEncryption(config, local, target, bucket.name, object.key);
}

Status runLoop(App& app, events::Subscription& subscription, ServiceManager& manager) {
  while (std::optional<Result<events::Notification>> notification = subscription.next()) {
    if (!*notification) {
      return std::unexpected(notification->error());
    }
    const std::vector<events::EventRecord>& records = notification->value().records;
    if (records.empty()) {
      continue;  // nothing to handle
    }
    Result<Outcome> handled =
        settle(processNotification(app.config, *app.local, *app.target, records.front()));
    if (!handled) {
      return std::unexpected(handled.error());
    }
    if (*handled == Outcome::moved) {
      manager.objectMoved();
    }
  }
  return ok();
}
