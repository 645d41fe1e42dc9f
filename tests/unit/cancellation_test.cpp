#include "os/cancellation.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace os {
namespace {

// A watch's action runs once per request: when the request comes while the watch lives, at once
// when it came before, and never once the watch has ended.
TEST(CancellationWatch, CallsItsActionOnceForTheRequest) {
  Cancellation cancellation;
  int living = 0;
  int ended = 0;
  std::optional<CancellationWatch> endedWatch;
  endedWatch.emplace(cancellation, [&] { ++ended; });
  endedWatch.reset();
  {
    const CancellationWatch watch(cancellation, [&] { ++living; });
    EXPECT_EQ(living, 0);
    std::thread([&] { cancellation.cancel(); }).join();
    EXPECT_EQ(living, 1);
    cancellation.cancel();
    EXPECT_EQ(living, 1);
  }
  int late = 0;
  const CancellationWatch lateWatch(cancellation, [&] { ++late; });
  EXPECT_EQ(late, 1);
  cancellation.cancel();
  EXPECT_EQ(late, 1);
  EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace os
