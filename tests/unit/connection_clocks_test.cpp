#include "metrics/connection_clocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using metrics::ConnectionClocks;
using std::chrono::seconds;

const ConnectionClocks::Clock::time_point kStart{seconds(1000)};
// Two connections: only their addresses count.
const int kFirst = 1;
const int kSecond = 2;

std::vector<int> sorted(std::vector<int> sockets) {
  std::ranges::sort(sockets);
  return sockets;
}

TEST(ConnectionClocks, AConnectionFallsDueItsDeadlineAfterItsAcceptOnceUntilAnsweredAgain) {
  ConnectionClocks clocks(seconds(10));
  EXPECT_EQ(clocks.nextDue(), std::nullopt);
  clocks.opened(&kFirst, 7, kStart);
  clocks.opened(&kSecond, 8, kStart + seconds(4));
  EXPECT_EQ(clocks.nextDue(), kStart + seconds(10));
  EXPECT_EQ(clocks.overdue(kStart + seconds(9)), std::vector<int>{});
  EXPECT_EQ(clocks.overdue(kStart + seconds(10)), std::vector<int>{7});
  EXPECT_EQ(clocks.overdue(kStart + seconds(11)), std::vector<int>{}) << "returned once";
  EXPECT_EQ(clocks.nextDue(), kStart + seconds(14));

  // An answer starts the clock again, for the next request on the connection.
  clocks.answered(&kSecond, kStart + seconds(12));
  clocks.answered(&kFirst, kStart + seconds(12));
  EXPECT_EQ(clocks.overdue(kStart + seconds(14)), std::vector<int>{});
  EXPECT_EQ(clocks.nextDue(), kStart + seconds(22));
  EXPECT_EQ(sorted(clocks.overdue(kStart + seconds(22))), (std::vector<int>{7, 8}));
}

TEST(ConnectionClocks, AClosedConnectionIsForgotten) {
  ConnectionClocks clocks(seconds(10));
  clocks.opened(&kFirst, 7, kStart);
  clocks.opened(&kSecond, 8, kStart);
  clocks.closed(&kFirst);
  clocks.answered(&kFirst, kStart + seconds(5));  // a late report changes nothing
  EXPECT_EQ(clocks.overdue(kStart + seconds(30)), std::vector<int>{8});
  clocks.closed(&kSecond);
  EXPECT_EQ(clocks.nextDue(), std::nullopt);
  // A new connection at the address of a closed one has a clock of its own.
  clocks.opened(&kFirst, 9, kStart + seconds(40));
  EXPECT_EQ(clocks.overdue(kStart + seconds(45)), std::vector<int>{});
  EXPECT_EQ(clocks.overdue(kStart + seconds(50)), std::vector<int>{9});
}

}  // namespace
