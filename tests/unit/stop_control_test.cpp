#include "service/stop_control.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "store/client.h"

namespace {

// What happens to the service, in the order it can happen.
enum class Step {
  stop,          // a first stop signal (SIGTERM)
  secondSignal,  // a second one
  listen,        // start-up is over, the subscription begins
  leave,         // the loop has ended
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // What each step did, one word each, then the signal served: "stop" with "+ends-listening" or
  // "+gives-up-waits"; "give-up:N" (N target clients) with "+gives-up-waits"; "listen:yes|no";
  // "leave:yes|no".
  std::string trace;
};

const std::vector<Case> kCases{
    {"no signal", {Step::listen, Step::leave}, "listen:yes leave:yes signal:0"},
    {"a stop during start-up gives up its waits, and listening is refused",
     {Step::stop, Step::listen},
     "stop+gives-up-waits listen:no signal:15"},
    {"a second signal during start-up has nothing more to give up",
     {Step::stop, Step::secondSignal, Step::listen},
     "stop+gives-up-waits give-up:0 listen:no signal:15"},
    {"a second signal once listening was refused has nothing to give up",
     {Step::stop, Step::listen, Step::secondSignal},
     "stop+gives-up-waits listen:no give-up:0 signal:15"},
    {"a stop while listening ends the listening and lets the objects in hand finish",
     {Step::listen, Step::stop, Step::leave},
     "listen:yes stop+ends-listening leave:yes signal:15"},
    {"a second signal while listening gives up on every upload, and the watcher ends the process",
     {Step::listen, Step::stop, Step::secondSignal, Step::leave},
     "listen:yes stop+ends-listening give-up:2+gives-up-waits leave:no signal:15"},
    {"a second signal once the loop has ended gives up nothing",
     {Step::listen, Step::stop, Step::leave, Step::secondSignal},
     "listen:yes stop+ends-listening leave:yes give-up:0 signal:15"},
    {"a stop once the loop has ended gives up the waits on the way out",
     {Step::listen, Step::leave, Step::stop},
     "listen:yes leave:yes stop+gives-up-waits signal:15"},
};

std::unique_ptr<store::Client> idleClient() {
  store::ClientOptions options;
  options.endpoint = "127.0.0.1:9";  // nothing is sent
  return std::move(*store::Client::create(options));
}

TEST(StopControl, AnswersEachSignalByWhatTheServiceIsDoing) {
  const std::unique_ptr<store::Client> one = idleClient();
  const std::unique_ptr<store::Client> two = idleClient();
  const std::vector<store::Client*> targets{one.get(), two.get()};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    os::Cancellation giveUpWaits;
    StopControl control(giveUpWaits);
    int listeningEnded = 0;
    std::string trace;
    for (const Step step : c.steps) {
      const bool cancelledBefore = giveUpWaits.cancelled();
      const int endedBefore = listeningEnded;
      switch (step) {
        case Step::stop:
          control.stop(SIGTERM);
          trace += "stop";
          break;
        case Step::secondSignal: {
          const std::vector<store::Client*> given = control.giveUp();
          if (!given.empty()) {
            EXPECT_EQ(given, targets);
          }
          trace += "give-up:" + std::to_string(given.size());
          break;
        }
        case Step::listen:
          trace += control.listen([&] { ++listeningEnded; }, targets) ? "listen:yes" : "listen:no";
          break;
        case Step::leave:
          trace += control.leave() ? "leave:yes" : "leave:no";
          break;
      }
      if (listeningEnded != endedBefore) {
        trace += "+ends-listening";
      }
      if (giveUpWaits.cancelled() && !cancelledBefore) {
        trace += "+gives-up-waits";
      }
      trace += " ";
    }
    trace += "signal:" + std::to_string(control.signal());
    EXPECT_EQ(trace, c.trace);
  }
}

}  // namespace
