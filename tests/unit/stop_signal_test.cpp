#include "os/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ReloadWatcher, CallsItsHandlerForEverySighupAndLeavesTheStopSignalsAlone) {
  os::blockStopSignals();
  std::atomic<int> reloads = 0;
  std::atomic<int> stops = 0;
  {
    const os::ReloadWatcher watcher([&] { ++reloads; });
    const os::StopWatcher stopWatcher([&](int) { ++stops; }, [](int) {});
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(waitUntil([&] { return reloads == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(waitUntil([&] { return reloads == 2; }));
    EXPECT_EQ(stops, 0) << "SIGHUP is no stop request";
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return stops == 1; }));
  }
  EXPECT_EQ(reloads, 2) << "SIGTERM is no reload request";
  EXPECT_EQ(os::stopSignalName(SIGINT), "SIGINT");
  EXPECT_EQ(os::stopSignalName(SIGTERM), "SIGTERM");
}

}  // namespace
