/*
 * Builds the App in a fixed order: the configuration, the local and target clients, then the key
 * file. Both clients are made from the configuration, and prepareKey() downloads through the
 * target client. Failures come back as results to init_app(), which hands them to fatalStop().
 */
#include "init.h"

#include <sys/stat.h>

#include <cerrno>

#include "fatal.h"
#include "output.h"

namespace {

constexpr const char* kKeyFile = "_key.gpg";

}  // namespace

Result<std::unique_ptr<store::Client>> getMinio(const S3Config& config) {
  return store::Client::create(store::ClientOptions{
      config.Endpoint, config.AccessKey, config.SecretKey, config.UseSSL, config.Region});
}

Result<std::unique_ptr<store::Client>> getInternalMinio(const AppConfig& config) {
  return getMinio(config.LocalS3);
}

Result<std::unique_ptr<store::Client>> getTargetMinio(const AppConfig& config) {
  return getMinio(config.TargetS3);
}

Status prepareKey(AppConfig& config, store::Client& target) {
  struct stat status {};
  if (::stat(config.Key.LocalPath.c_str(), &status) == 0 || errno != ENOENT) {
    return ok();
  }
  if (Status downloaded = target.downloadObject(config.Key.Bucket, config.Key.Name, kKeyFile);
      !downloaded) {
    return downloaded;
  }
  // Reached only after a successful download, so a failure leaves the path as configured. config
  // refers to app.config here, so the App that init_app() returns carries the new path.
  config.Key.LocalPath = kKeyFile;
  return ok();
}

App init_app() {
  printLine("initing...");
  App app{nullptr, nullptr, GetConfig()};

  auto local = getInternalMinio(app.config);
  if (!local) {
    fatalStop(local.error());
  }
  app.local = std::move(*local);

  auto target = getTargetMinio(app.config);
  if (!target) {
    fatalStop(target.error());
  }
  app.target = std::move(*target);

  if (Status key = prepareKey(app.config, *app.target); !key) {
    printLine("Unable to get public key from target S3");
    fatalStop(key.error());
  }
  return app;
}
