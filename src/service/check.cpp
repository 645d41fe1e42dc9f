#include "service/check.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "events/jetstream/jetstream_source.h"
#include "events/jetstream/stream_setup.h"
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
#include "service/sweep.h"
#include "settings/checked_settings.h"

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

// Every request of the check is held to the limits of the sweep's listing (the whole answer
// within 120 s, at least 1 KiB in every 15 s once its headers are in), waits 15 s at most for the
// answer's headers and 10 s for a connection, and is tried 3 times: a store nearby answers
// these small requests at once, and one passing failure is still ridden out while an operator
// waits. The whole check ends by kCheckDeadline whatever the stores do.
constexpr int kCheckAttempts = 3;
constexpr std::chrono::seconds kCheckHeaderTimeout{15};
constexpr std::chrono::seconds kCheckConnectTimeout{10};
// As long as one request may take: more than every request answered at once (and gpg), less
// than the minutes a stalled store would hold each of its requests.
constexpr std::chrono::seconds kCheckDeadline = kListingLimits.deadline;

store::TransportOptions checkTransport(store::TransportOptions options) {
  options.connectTimeout = std::min(options.connectTimeout, kCheckConnectTimeout);
  options.responseHeaderTimeout = kCheckHeaderTimeout;
  options.answerLimits = kListingLimits;
  return options;
}

// Raised once `after` has passed since it was made, unless it ended first.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds after)
      : thread_([this, after] {
          if (ended_.sleepFor(after)) {
            passed_.cancel();
          }
        }) {}
  ~Deadline() { ended_.cancel(); }  // the thread is joined after this
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const os::Cancellation& passed() const { return passed_; }

 private:
  os::Cancellation ended_;
  os::Cancellation passed_;
  std::jthread thread_;  // last: it starts once the cancellations exist
};

// The listen request, answered as at start; the subscription ends before any event is handled,
// or when `deadline` passes.
Status checkListening(store::Client& local, const os::Cancellation& deadline) {
  const std::unique_ptr<events::Subscription> subscription = events::Subscription::start(local);
  const os::CancellationWatch cut(deadline, [&subscription] { subscription->stop(); });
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
  store::Connection connection(local.transport(), local.giveUp());
  Result<std::vector<std::string>> buckets = local.listBuckets(connection);
  if (!buckets) {
    return std::unexpected(buckets.error());
  }
  return ok();
}

// "the key object BUCKET/NAME: TEXT".
Error keyObjectError(const AppConfig& config, const std::string& text) {
  return Error{"the key object " + config.Key.Bucket + "/" + config.Key.Name + ": " + text};
}

Status checkKeyObject(const AppConfig& config, store::Client& target) {
  Result<std::optional<store::ObjectHead>> head =
      target.statObject(config.Key.Bucket, config.Key.Name);
  if (!head) {
    return std::unexpected(keyObjectError(config, head.error().message));
  }
  if (!*head) {
    return std::unexpected(keyObjectError(config, "The specified key does not exist."));
  }
  return ok();
}

// A few bytes through gpg for the key file; the ciphertext goes nowhere.
Status checkEncryption(const std::string& keyFile, const os::Cancellation& deadline) {
  const os::Feeder feed = [](os::StdinWriter& input) { return input.write("sealrelay --check"); };
  std::uint64_t produced = 0;
  const os::Sink drop = [&](std::string_view bytes) -> Status {
    produced += bytes.size();
    return ok();
  };
  if (Status encrypted =
          os::run("gpg", {"--encrypt", "--recipient-file", keyFile}, feed, drop, &deadline);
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

// The connection to NATS, the stream and the consumer, as at start, with the check's attempts;
// nothing is made.
Status checkNats(events::NatsOptions options, const os::Cancellation& deadline) {
  options.connectAttempts = kCheckAttempts;
  Result<std::unique_ptr<events::NatsConnection>> connection =
      events::NatsConnection::open(options, &deadline, retryReporter("nats"));
  if (!connection) {
    return std::unexpected(connection.error());
  }
  Status checked = events::checkJetStreamSource(**connection);
  if (!checked) {
    // What the service cannot make at start, --setup-nats makes.
    if (Result<bool> exists = events::streamExists(**connection); exists && !*exists) {
      return fail(checked.error().message + "; sealrelay --setup-nats makes it");
    }
  }
  return checked;
}

// The checks' results, each line printed as its check ends.
class CheckRun {
 public:
  // Prints one check's line and keeps its result; true when it passed. A check that fails once
  // the deadline has passed was cut by it, and says so instead of how the cut showed.
  bool record(std::string name, const Status& status) {
    std::string failure;
    if (!status) {
      failure = deadline_.passed().cancelled()
                    ? "not done within the check's " + std::to_string(kCheckDeadline.count()) + " s"
                    : status.error().message;
    }
    results_.push_back({std::move(name), std::move(failure)});
    const CheckResult& last = results_.back();
    printLine(last.name + ": " + (last.failure.empty() ? "ok" : last.failure));
    return status.has_value();
  }

  const os::Cancellation& deadline() const { return deadline_.passed(); }

  std::vector<CheckResult> results() && { return std::move(results_); }

 private:
  Deadline deadline_{kCheckDeadline};
  std::vector<CheckResult> results_;
};

// The checks from the stores on, in start-up's order.
void runStoreAndKeyChecks(CheckRun& run, CheckedSettings& settings) {
  AppConfig& config = settings.config;
  config.Transport = checkTransport(config.Transport);
  const os::Cancellation& deadline = run.deadline();
  Result<std::unique_ptr<store::Client>> local =
      getInternalMinio(config, &deadline, kCheckAttempts);
  if (run.record("local store client", statusOf(local))) {
    if (!settings.nats) {
      run.record("local store, the listen request", checkListening(**local, deadline));
    } else {
      run.record("NATS, the stream and the consumer", checkNats(*settings.nats, deadline));
    }
    if (settings.sweep.enabled) {
      run.record("local store, the bucket listing of LOCAL_SWEEP", checkListing(**local));
    }
  }
  Result<std::unique_ptr<store::Client>> target = getTargetMinio(config, &deadline, kCheckAttempts);
  if (!run.record("target store client", statusOf(target))) {
    return;
  }
  if (!config.Key.Bucket.empty() || !config.Key.Name.empty()) {
    run.record("target store, the key object's HEAD", checkKeyObject(config, **target));
  }
  Result<TemporaryDirectory> scratch = TemporaryDirectory::make();
  Status key = statusOf(scratch);
  if (scratch) {
    key = prepareKey(config, **target, scratch->path() + "/recipient.gpg");
    if (!key) {
      key = std::unexpected(keyObjectError(config, key.error().message));
    }
  }
  if (!run.record("recipient key", key)) {
    return;
  }
  if (settings.pinned) {
    run.record("GPG_KEY_FINGERPRINT",
               checkPinnedKey(config.Key.LocalPath, *settings.pinned, deadline));
  }
  Result<KeyUse> use = checkRecipientKey(config.Key.LocalPath, std::nullopt, &deadline);
  if (!run.record("recipient key can encrypt", statusOf(use))) {
    return;
  }
  if (std::optional<std::string> warning = expiryWarning(*use, std::time(nullptr))) {
    printLine(*warning);
  }
  run.record("encryption with gpg", checkEncryption(config.Key.LocalPath, deadline));
}

}  // namespace

std::vector<CheckResult> runChecks() {
  CheckRun run;
  Result<CheckedSettings> settings = parseSettings(GetConfig());
  if (run.record("settings", statusOf(settings))) {
    runStoreAndKeyChecks(run, *settings);
  }
  return std::move(run).results();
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
