#include "loop.h"

#include <string>

#include "encryption.h"
#include "output.h"

namespace {

constexpr const char* kEncryptedMark = "X-Amz-Meta-Gpg";

std::string eventLine(const store::BucketInfo& bucket, const store::ObjectInfo& object) {
  return "bucket: " + bucket.name + " name: " + object.key +
         " size: " + std::to_string(object.size) + " user_meta: " + formatMap(object.userMetadata);
}

}  // namespace

Status processNotification(const AppConfig& config, store::Client& local, store::Client& target,
                           const store::EventRecord& record) {
  const store::BucketInfo& bucket = record.s3.bucket;
  const store::ObjectInfo& object = record.s3.object;
  printLine(eventLine(bucket, object));
  if (object.userMetadata.contains(kEncryptedMark)) {
    printLine("Already encrypted");
    return ok();
  }
  return processEncryption(config, local, target, bucket.name, object.key);
}
