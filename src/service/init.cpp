/*
 * Builds what the service loop runs on, step by step, and returns the first failure it meets. The
 * steps depend on one another: the clients need the settings, provisioning the key needs the
 * target client, and the transfers need both clients and key. The two store clients come through
 * twin functions that differ in the setting they check, the S3 configuration they pass and the
 * name their retries carry, and that meet in one creation call. App is filled along the way, so an
 * early return destroys what was already opened.
 */
#include "service/init.h"

#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "move/scratch_files.h"
#include "output/output.h"
#include "service/retry_line.h"
#include "service/service_manager.h"
#include "settings/checked_settings.h"
#include "settings/endpoint_setting.h"

namespace {

// What the metrics endpoint serves: the process's counters and figures, and whether the
// subscription listens.
metrics::Answers metricsAnswers() {
  // Neither function captures anything: both read the process-wide counters when called, so the
  // server needs no reference into App, which is moved when init_app returns.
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
  // A single transfer borrows the app's own pair, so app.local and app.target must be set before
  // this call.
  if (count == 1) {
    return std::vector<TransferClients>{{*app.local, *app.target}};
  }
  // With a count of 3, six clients are made: transfer k finds its local one at index 2k of
  // app.transferClients and its target one at 2k + 1.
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
    // This must come before the two moves below, which leave both pointers null; the clients
    // themselves stay where they are on the heap.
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
  // Checked here because getMinio sees only an S3Config and could not tell which setting is at
  // fault.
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

Result<App> init_app(const os::Cancellation& giveUp) {
  printLine("initing...");  // fixed text: keep as is
  if (const std::optional<std::string> removed = removeOldScratchFiles()) {
    printNote(*removed);
  }
  Result<CheckedSettings> settings = parseSettings(GetConfig());
  if (!settings) {
    return std::unexpected(settings.error());
  }
  // Moving config out leaves the other members of settings untouched, so metricsAt, transfers,
  // nats and pinned can still be read below.
  App app{nullptr, nullptr, std::move(settings->config), settings->sweep, {}, {}, {}};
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
    // Set before the open, so that the status text already names the step while the connection is
    // being tried.
    ServiceManager::startingUp("connecting to NATS");
    Result<std::unique_ptr<events::NatsConnection>> connection =
        events::NatsConnection::open(*settings->nats, &giveUp, retryReporter("nats"),
                                     [](const std::string& line) { printNote(line); });
    if (!connection) {
      return std::unexpected(connection.error());
    }
    app.nats = std::move(*connection);
  }

  // A reload downloads the key object through a client of its own, which gives up with the stop.
  RecipientKey::TargetClient newTarget = [config = app.config](const os::Cancellation& stop) {
    // Here config is the lambda's own copy: app is a local of init_app, and a reference to it
    // would dangle once init_app has returned.
    return getTargetMinio(config, &stop);
  };
  Result<std::unique_ptr<RecipientKey>> key = RecipientKey::provision(
      app.config, settings->pinned, *app.target, std::move(newTarget), giveUp,
      [](const std::string& step) { ServiceManager::startingUp(step); });
  if (!key) {
    return std::unexpected(key.error());
  }
  app.key = std::move(*key);
  // The region comes from app.config, since settings->config has been moved from by now.
  app.transfers = makeTransfers(*transferClients, *app.key, app.config.TargetS3.Region);
  return app;
}
