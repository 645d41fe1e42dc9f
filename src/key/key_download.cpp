/*
 * Fetches the key object only when the configured key file is absent, then points the
 * configuration at the download.
 */
#include "key/key_download.h"

#include <sys/stat.h>

#include <cerrno>

#include "store/client.h"

bool keyFileMissing(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

Status downloadKey(const GpgKeyConfig& key, store::Client& target, const std::string& path) {
  return target.downloadObject(key.Bucket, key.Name, path, kMaxKeyFileSize);
}

Status prepareKey(AppConfig& config, store::Client& target, const std::string& downloadTo) {
  if (!keyFileMissing(config.Key.LocalPath)) {
    return ok();
  }
  if (Status downloaded = downloadKey(config.Key, target, downloadTo); !downloaded) {
    return downloaded;
  }
  // Set only after the download succeeded, so a failure leaves the configured path as it was.
  config.Key.LocalPath = downloadTo;
  return ok();
}
