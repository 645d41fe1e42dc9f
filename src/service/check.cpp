#include "service/check.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "events/jetstream/jetstream_source.h"
#include "events/listen/subscription.h"
#include "key/key_check.h"
#include "key/key_download.h"
#include "key/key_pin.h"
#include "os/cancellation.h"
#include "os/runner.h"
#include "os/system_error.h"
#include "output/output.h"
#include "service/init.h"
#include "service/retry_line.h"
#include "settings/metrics_setting.h"
#include "settings/nats_setting.h"
#include "settings/sweep_setting.h"
#include "settings/transfers_setting.h"

namespace {

// A directory of our own under TMPDIR (or /tmp), removed with everything in it at the end.
class TemporaryDirectory {
 public:
  static Result<TemporaryDirectory> make() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sealrelay-check.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(os::systemError("mkdtemp " + pattern));
    }
    return TemporaryDirectory(std::move(pattern));
  }
  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  ~TemporaryDirectory() {
    if (!path_.empty()) {
      std::error_code ignored;  // nothing is left to do about a directory that will not go
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }

 private:
  explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The settings as start-up reads them: every variable that is parsed beyond its text.
Status checkSettingValues(const AppConfig& config) {
  if (Result<SweepSetting> sweep = parseSweepSetting(config.Sweep); !sweep) {
    return std::unexpected(sweep.error());
  }
  if (Result<unsigned> transfers = parseTransfersSetting(config.Transfers); !transfers) {
    return std::unexpected(transfers.error());
  }
  if (Result<std::optional<metrics::ListenAddress>> metricsAt =
          parseMetricsListen(config.MetricsListen);
      !metricsAt) {
    return std::unexpected(metricsAt.error());
  }
  if (Result<std::optional<events::NatsOptions>> nats =
          parseNatsSetting(config.Nats, config.Transport.extraCaFile);
      !nats) {
    return std::unexpected(nats.error());
  }
  if (config.Key.Fingerprint) {
    if (Result<std::string> pinned = normalizeFingerprint(*config.Key.Fingerprint); !pinned) {
      return std::unexpected(pinned.error());
    }
  }
  return ok();
}

// The listen request, answered as at start; the subscription ends before any event is handled.
Status checkListening(store::Client& local) {
  const std::unique_ptr<events::Subscription> subscription = events::Subscription::start(local);
  if (subscription->awaitListening()) {
    return ok();
  }
  std::optional<Result<events::Event>> why = subscription->next();
  if (why && !*why) {
    return std::unexpected(why->error());
  }
  return fail("the listen request was not answered");
}

Status checkListing(store::Client& local) {
  store::Connection connection(local.transport());
  Result<std::vector<std::string>> buckets = local.listBuckets(connection);
  if (!buckets) {
    return std::unexpected(buckets.error());
  }
  return ok();
}

Status checkKeyObject(const AppConfig& config, store::Client& target) {
  Result<std::optional<store::ObjectHead>> head =
      target.statObject(config.Key.Bucket, config.Key.Name);
  if (!head) {
    return std::unexpected(head.error());
  }
  if (!*head) {
    return fail("The specified key does not exist.");
  }
  return ok();
}

// A few bytes through gpg for the key file; the ciphertext goes nowhere.
Status checkEncryption(const std::string& keyFile) {
  const os::Feeder feed = [](os::StdinWriter& input) { return input.write("sealrelay --check"); };
  std::uint64_t produced = 0;
  const os::Sink drop = [&](std::string_view bytes) -> Status {
    produced += bytes.size();
    return ok();
  };
  if (Status encrypted = os::run("gpg", {"--encrypt", "--recipient-file", keyFile}, feed, drop);
      !encrypted) {
    return encrypted;
  }
  if (produced == 0) {
    return fail("gpg exited with status 0 but wrote nothing");
  }
  return ok();
}

// Whether a result holds a value, as a Status that carries its error.
template <class T>
Status statusOf(const Result<T>& result) {
  if (!result) {
    return std::unexpected(result.error());
  }
  return ok();
}

// The connection to NATS, the stream and the consumer, as at start; nothing is made.
Status checkNats(const AppConfig& config) {
  Result<std::optional<events::NatsOptions>> options =
      parseNatsSetting(config.Nats, config.Transport.extraCaFile);
  if (!options || !*options) {
    return statusOf(options);
  }
  Result<std::unique_ptr<events::NatsConnection>> connection =
      events::NatsConnection::open(**options, nullptr, retryReporter("nats"));
  if (!connection) {
    return std::unexpected(connection.error());
  }
  return events::checkJetStreamSource(**connection);
}

// Prints one check's line and keeps its result; true when it passed.
bool record(std::vector<CheckResult>& results, std::string name, const Status& status) {
  results.push_back({std::move(name), status ? "" : status.error().message});
  const CheckResult& last = results.back();
  printLine(last.name + ": " + (last.failure.empty() ? "ok" : last.failure));
  return status.has_value();
}

}  // namespace

std::vector<CheckResult> runChecks() {
  std::vector<CheckResult> results;
  AppConfig config = GetConfig();
  if (!record(results, "settings", checkSettingValues(config))) {
    return results;
  }
  const os::Cancellation never;
  Result<std::unique_ptr<store::Client>> local = getInternalMinio(config, &never);
  if (record(results, "local store client", statusOf(local))) {
    if (config.Nats.Url.empty()) {
      record(results, "local store, the listen request", checkListening(**local));
    } else {
      record(results, "NATS, the stream and the consumer", checkNats(config));
    }
    if (!config.Sweep.empty()) {
      record(results, "local store, the bucket listing of LOCAL_SWEEP", checkListing(**local));
    }
  }
  Result<std::unique_ptr<store::Client>> target = getTargetMinio(config, &never);
  if (!record(results, "target store client", statusOf(target))) {
    return results;
  }
  if (!config.Key.Bucket.empty() || !config.Key.Name.empty()) {
    record(results, "target store, the key object's HEAD", checkKeyObject(config, **target));
  }
  Result<TemporaryDirectory> scratch = TemporaryDirectory::make();
  Status key = statusOf(scratch);
  if (scratch) {
    key = prepareKey(config, **target, scratch->path() + "/recipient.gpg");
  }
  if (!record(results, "recipient key", key)) {
    return results;
  }
  if (config.Key.Fingerprint) {
    record(results, "GPG_KEY_FINGERPRINT",
           checkPinnedKey(config.Key.LocalPath, *normalizeFingerprint(*config.Key.Fingerprint),
                          never));
  }
  if (record(results, "recipient key can encrypt",
             statusOf(checkRecipientKey(config.Key.LocalPath, std::nullopt, &never)))) {
    record(results, "encryption with gpg", checkEncryption(config.Key.LocalPath));
  }
  return results;
}

std::string checkSummary(const std::vector<CheckResult>& results) {
  std::size_t failed = 0;
  for (const CheckResult& result : results) {
    failed += result.failure.empty() ? 0 : 1;
  }
  const std::string count = std::to_string(results.size());
  return failed == 0 ? "check passed: all " + count + " checks"
                     : "check failed: " + std::to_string(failed) + " of " + count + " checks";
}

int checkSettings() {
  const std::vector<CheckResult> results = runChecks();
  printLine(checkSummary(results));
  for (const CheckResult& result : results) {
    if (!result.failure.empty()) {
      return 1;
    }
  }
  return 0;
}
