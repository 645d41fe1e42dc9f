// sealrelay: every object created on the local object server is encrypted with gpg, moved to
// the target store as KEY.gpg and removed locally. This is the one place that ends the process.
#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "key/key_keeper.h"
#include "metrics/counters.h"
#include "os/cancellation.h"
#include "os/runner.h"
#include "os/stop_signal.h"
#include "output/output.h"
#include "service/broker_setup.h"
#include "service/check.h"
#include "service/command_line.h"
#include "service/event_source_start.h"
#include "service/fatal.h"
#include "service/init.h"
#include "service/loop.h"
#include "service/service_manager.h"
#include "service/stop_control.h"
#include "store/http.h"

namespace {

// How long the abort after a second stop signal may wait for the connection, and then for the
// answer: the one who sent the signal wants the process gone.
constexpr std::chrono::seconds kAbortPatience{3};

// The watcher thread ends the process; this thread only waits for it.
[[noreturn]] void waitForTheEnd() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// The arguments after the program's name.
std::span<char* const> argumentsOf(int argc, char** argv) {
  const std::span<char* const> all(argv, static_cast<std::size_t>(argc));
  return all.empty() ? all : all.subspan(1);
}

// The target clients that objects are uploaded through.
std::vector<store::Client*> uploadClients(App& app) {
  std::vector<store::Client*> targets;
  for (const Transfer& transfer : app.transfers) {
    targets.push_back(&transfer.target);
  }
  return targets;
}

// One short attempt at aborting each upload in progress, all at the same time.
void abortUploads(const std::vector<store::Client*>& targets) {
  std::vector<std::jthread> aborts;
  for (store::Client* target : targets) {
    aborts.emplace_back(
        [target] { static_cast<void>(target->abortUploadInProgress(kAbortPatience)); });
  }
}  // each abort is joined here

int stopped(StopControl& control) {
  printLine("Stopped on " + os::stopSignalName(control.signal()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> args = argumentsOf(argc, argv);
  const Invocation invocation = parseCommandLine(args);
  if (std::optional<int> answered = answerCommandLine(invocation, args)) {
    return *answered;
  }
  // The time zone is read now, once, before any work: the time stamps later only use it. A TZ
  // that names something unreadable, such as a FIFO, then holds the start where it shows, instead
  // of the first time stamp, which may be a fatal stop's.
  tzset();
  if (invocation == Invocation::Check) {
    os::ignoreWriteSignals();
    store::initTransport();
    return checkSettings();
  }
  if (invocation == Invocation::SetupNats) {
    os::ignoreWriteSignals();
    return setUpBroker();
  }
  // Blocks of 1 MiB and more (a long notification line, its decoded text, its event line) go back
  // to the system when freed, so that what one thread frees does not stay resident beside what
  // another allocates: peak memory stays the most in use at once.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  os::blockStopSignals();
  os::ignoreWriteSignals();
  store::initTransport();

  ServiceManager manager;
  os::Cancellation giveUpWaits;
  StopControl control(giveUpWaits);
  const os::StopWatcher watcher(
      [&](int signal) {
        manager.stopping();
        control.stop(signal);
      },
      [&](int signal) {
        const std::vector<store::Client*> targets = control.giveUp();
        if (targets.empty()) {
          return;
        }
        // Every gpg goes first, with whatever it started: nothing waits for their output any
        // more. Then the aborts, and the process ends whatever the target answers.
        os::killChildGroups();
        abortUploads(targets);
        fatalStop(Error{"stopped by a second " + os::stopSignalName(signal) +
                        " while an object was in hand"});
      });

  Result<App> app = init_app(giveUpWaits);
  if (control.signal() != 0) {
    return stopped(control);
  }
  if (!app) {
    fatalStop(app.error());
  }
  ServiceManager::startingUp(eventSourceWait(*app));
  Result<std::unique_ptr<events::EventSource>> started = startEventSource(*app);
  if (!started) {
    fatalStop(started.error());
  }
  const std::unique_ptr<events::EventSource> source = std::move(*started);
  if (!control.listen([&source] { source->stop(); }, uploadClients(*app))) {
    return stopped(control);
  }
  // The service manager hears READY=1 once the source reports new objects; a refused or failed
  // first listen request ends the loop below with its error instead.
  ServiceManager::startingUp(eventSourceWait(*app));
  // A reload's requests and gpg runs end with the source: a stop waits for the objects in hand,
  // never for a reload.
  KeyKeeper keeper(
      *app->key,
      [&manager](std::optional<std::string> warning) { manager.warn(std::move(warning)); },
      source->stopping());
  const os::ReloadWatcher reloads([&keeper] { keeper.reload(); });
  if (source->awaitListening()) {
    metrics::processCounters().setListening(true);
    manager.ready();
  }
  const Status ended = runLoop(*app, *source, manager);
  metrics::processCounters().setListening(false);
  if (!control.leave()) {
    waitForTheEnd();
  }
  if (!ended) {
    fatalStop(ended.error());
  }
  return control.signal() != 0 ? stopped(control) : 0;
}
