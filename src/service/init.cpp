#include "service/init.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "move/scratch_files.h"
#include "output/output.h"
#include "service/retry_line.h"
#include "service/service_manager.h"
#include "settings/checked_settings.h"
#include "settings/endpoint_setting.h"

namespace {

constexpr const char* kKeyFile = "_key.gpg";  // fixed text: keep as is
// Public keys take kilobytes; this leaves room for a large keyring and keeps a hostile or broken
// target from filling the disk.
constexpr std::uint64_t kMaxKeyObjectSize = 1024 * 1024;

// What the metrics endpoint serves: the process's counters and figures, and whether the
// subscription listens.
metrics::Answers metricsAnswers() {
  return {[] {
            return metrics::prometheusText(metrics::processCounters().snapshot(),
                                           metrics::readProcessFigures());
          },
          [] { return metrics::processCounters().snapshot().listening; }};
}

// The clients of `count` transfers: the app's own for one, else a pair of their own for each,
// kept in app.transferClients.
Result<std::vector<TransferClients>> clientsOfTransfers(App& app, unsigned count,
                                                        const os::Cancellation& giveUp) {
  if (count == 1) {
    return std::vector<TransferClients>{{*app.local, *app.target}};
  }
  std::vector<TransferClients> clients;
  for (unsigned k = 0; k < count; ++k) {
    auto local = getInternalMinio(app.config, &giveUp);
    if (!local) {
      return std::unexpected(local.error());
    }
    auto target = getTargetMinio(app.config, &giveUp);
    if (!target) {
      return std::unexpected(target.error());
    }
    clients.push_back(TransferClients{**local, **target});
    app.transferClients.push_back(std::move(*local));
    app.transferClients.push_back(std::move(*target));
  }
  return clients;
}

}  // namespace

Result<std::unique_ptr<store::Client>> getMinio(const S3Config& config,
                                                const store::TransportOptions& transport,
                                                const os::Cancellation* giveUp,
                                                os::RetryObserver onRetry, int attempts) {
  return store::Client::create(
      store::ClientOptions{config.Endpoint, config.AccessKey, config.SecretKey, config.UseSSL,
                           config.Region, transport, giveUp, std::move(onRetry), attempts});
}

Result<std::unique_ptr<store::Client>> getInternalMinio(const AppConfig& config,
                                                        const os::Cancellation* giveUp,
                                                        int attempts) {
  if (Status endpoint =
          checkEndpointSetting("LOCAL_ENDPOINT", config.LocalS3.Endpoint, config.LocalS3.UseSSL);
      !endpoint) {
    return std::unexpected(endpoint.error());
  }
  return getMinio(config.LocalS3, config.Transport, giveUp, retryReporter("local"), attempts);
}

Result<std::unique_ptr<store::Client>> getTargetMinio(const AppConfig& config,
                                                      const os::Cancellation* giveUp,
                                                      int attempts) {
  if (Status endpoint =
          checkEndpointSetting("TARGET_ENDPOINT", config.TargetS3.Endpoint, config.TargetS3.UseSSL);
      !endpoint) {
    return std::unexpected(endpoint.error());
  }
  return getMinio(config.TargetS3, config.Transport, giveUp, retryReporter("target"), attempts);
}

bool keyFileMissing(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

Status downloadKey(const AppConfig& config, store::Client& target, const std::string& path) {
  return target.downloadObject(config.Key.Bucket, config.Key.Name, path, kMaxKeyObjectSize);
}

Status prepareKey(AppConfig& config, store::Client& target, const std::string& downloadTo) {
  if (!keyFileMissing(config.Key.LocalPath)) {
    return ok();
  }
  if (Status downloaded = downloadKey(config, target, downloadTo); !downloaded) {
    return downloaded;
  }
  config.Key.LocalPath = downloadTo;
  return ok();
}

Result<App> init_app(const os::Cancellation& giveUp) {
  printLine("initing...");  // fixed text: keep as is
  if (const std::optional<std::string> removed = removeOldScratchFiles()) {
    printNote(*removed);
  }
  Result<CheckedSettings> settings = parseSettings(GetConfig());
  if (!settings) {
    return std::unexpected(settings.error());
  }
  App app{nullptr, nullptr, std::move(settings->config), settings->sweep, {}, {}, {}, {}, false};
  if (settings->metricsAt) {
    Result<std::unique_ptr<metrics::Server>> server =
        metrics::Server::start(*settings->metricsAt, metricsAnswers());
    if (!server) {
      return fail("METRICS_LISTEN: " + server.error().message);
    }
    app.metrics = std::move(*server);
  }

  auto local = getInternalMinio(app.config, &giveUp);
  if (!local) {
    return std::unexpected(local.error());
  }
  app.local = std::move(*local);

  auto target = getTargetMinio(app.config, &giveUp);
  if (!target) {
    return std::unexpected(target.error());
  }
  app.target = std::move(*target);

  Result<std::vector<TransferClients>> transferClients =
      clientsOfTransfers(app, settings->transfers, giveUp);
  if (!transferClients) {
    return std::unexpected(transferClients.error());
  }

  if (settings->nats) {
    ServiceManager::startingUp("connecting to NATS");
    Result<std::unique_ptr<events::NatsConnection>> connection =
        events::NatsConnection::open(*settings->nats, &giveUp, retryReporter("nats"),
                                     [](const std::string& line) { printNote(line); });
    if (!connection) {
      return std::unexpected(connection.error());
    }
    app.nats = std::move(*connection);
  }

  ServiceManager::startingUp("looking for the recipient key");
  app.keyDownloaded = keyFileMissing(app.config.Key.LocalPath);
  if (Status key = prepareKey(app.config, *app.target, kKeyFile); !key) {
    if (!giveUp.cancelled()) {  // a download cut off by a stop request did not fail
      printLine("Unable to get public key from target S3");  // fixed text: keep as is
    }
    return std::unexpected(key.error());
  }
  ServiceManager::startingUp("checking the recipient key");
  Result<KeyUse> use = checkRecipientKey(app.config.Key.LocalPath, settings->pinned, &giveUp);
  if (!use) {
    return std::unexpected(use.error());
  }
  app.pinned = std::move(settings->pinned);
  app.key = std::move(*use);
  if (std::optional<std::string> warning = expiryWarning(app.key, std::time(nullptr))) {
    printNote(*warning);
  }
  app.transfers =
      makeTransfers(*transferClients, app.config.Key.LocalPath, app.config.TargetS3.Region);
  return app;
}
