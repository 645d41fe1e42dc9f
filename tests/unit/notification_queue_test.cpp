#include "events/notification_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace events {
namespace {

TEST(NotificationQueue, HoldsOneItemAndDeliversInOrder) {
  SlotQueue<Result<Notification>> queue;
  std::atomic<int> pushed = 0;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      Notification n;
      n.records.resize(static_cast<std::size_t>(i));
      queue.push(n);
      ++pushed;
    }
    queue.push(fail("stream broke"));
    queue.close();
  });
  for (int i = 0; i < 3; ++i) {
    auto item = queue.pop();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->records.size(), static_cast<std::size_t>(i));
  }
  auto error = queue.pop();
  ASSERT_TRUE(error);
  ASSERT_FALSE(*error);
  EXPECT_EQ(error->error().message, "stream broke");
  reader.join();
  EXPECT_FALSE(queue.pop());  // closed and empty
  EXPECT_EQ(pushed, 3);
}

TEST(NotificationQueue, CloseReleasesAWaitingWriter) {
  SlotQueue<Result<Notification>> queue;
  ASSERT_TRUE(queue.push(Notification{}));
  std::thread writer([&] { EXPECT_FALSE(queue.push(Notification{})); });
  queue.close();
  writer.join();
  EXPECT_TRUE(queue.pop());  // the item pushed before the close is still delivered
  EXPECT_FALSE(queue.pop());
}

TEST(NotificationQueue, WaitUntilTellsWhetherPopWouldReturnAtOnce) {
  using std::chrono::steady_clock;
  SlotQueue<Result<Notification>> queue;
  EXPECT_FALSE(queue.waitUntil(steady_clock::now()));  // empty: a past deadline does not wait
  EXPECT_FALSE(queue.waitUntil(steady_clock::now() + std::chrono::milliseconds(20)));
  std::thread writer([&] { queue.push(Notification{}); });
  EXPECT_TRUE(queue.waitUntil(steady_clock::now() + std::chrono::minutes(1)));
  writer.join();
  EXPECT_TRUE(queue.waitUntil(steady_clock::now()));  // the item is still there
  ASSERT_TRUE(queue.pop());
  EXPECT_FALSE(queue.waitUntil(steady_clock::now()));
  queue.close();
  EXPECT_TRUE(queue.waitUntil(steady_clock::now()));  // closed: pop() returns nullopt at once
  EXPECT_FALSE(queue.pop());
}

// The loop's wait for either the next notification or work done on another thread: each of
// the three ends it, whichever comes from another thread first.
TEST(NotificationQueue, WaitForItemOrEndsOnAnItemAClosingOrTheOtherWorkDone) {
  enum class Arrival { item, closing, workDone };
  for (const Arrival arrival : {Arrival::item, Arrival::closing, Arrival::workDone}) {
    SlotQueue<Result<Notification>> queue;
    std::atomic<bool> done = false;
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the wait begin
      switch (arrival) {
        case Arrival::item:
          queue.push(Notification{});
          break;
        case Arrival::closing:
          queue.close();
          break;
        case Arrival::workDone:
          done = true;
          queue.nudge();
          break;
      }
    });
    EXPECT_EQ(queue.waitForItemOr([&] { return done.load(); }), arrival != Arrival::workDone);
    other.join();
  }
  SlotQueue<Result<Notification>> queue;
  EXPECT_FALSE(queue.waitForItemOr([] { return true; }));  // already done: no wait
  ASSERT_TRUE(queue.push(Notification{}));
  EXPECT_TRUE(queue.waitForItemOr([] { return true; }));  // an item waiting comes first
}

}  // namespace
}  // namespace events
