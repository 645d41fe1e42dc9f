#include "service/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/unique_fd.h"

namespace {

metrics::Snapshot moved(std::uint64_t count) {
  metrics::Snapshot counts;
  counts.objectsMoved = count;
  return counts;
}

metrics::Snapshot failed(std::map<std::string, std::uint64_t> failures) {
  metrics::Snapshot counts;
  counts.failures = std::move(failures);
  return counts;
}

metrics::Snapshot inHand(std::vector<metrics::ObjectInHand> objects) {
  metrics::Snapshot counts;
  counts.inFlight = std::move(objects);
  return counts;
}

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(StatusText, TheProgressIsInTheUnitOfTheLargerAmount) {
  const struct {
    std::uint64_t read;
    std::optional<std::uint64_t> size;
    std::string expected;
  } cases[] = {
      {0, 0, "0 of 0 B"},
      {512, 1000, "512 of 1000 B"},
      {512, 1024, "0.5 of 1.0 KiB"},
      {kMiB - 1, std::nullopt, "1.0 MiB"},
      {kMiB - 60 * 1024, std::nullopt, "964.0 KiB"},
      {5 * kGiB / 2, 5ULL * 1024 * kGiB, "0.0 of 5.0 TiB"},
      {5ULL * 1024 * 1024 * kGiB, std::nullopt, "5120.0 TiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progressText(c.read, c.size), c.expected);
  }
}

TEST(StatusText, SaysWhatIsInHandHowManyObjectsMovedAndFailedAndWhenTheLastMoved) {
  const std::time_t when = 1798617845;  // 2026/12/30 08:04:05 UTC
  std::tm time{};
  gmtime_r(&when, &time);
  struct Case {
    metrics::Snapshot counts;
    std::optional<std::tm> lastMove;
    std::string expected;
  };
  const Case cases[] = {
      {{}, std::nullopt, "Waiting for events; no object moved yet"},
      {moved(1), time, "Waiting for events; 1 object moved, the last at 2026/12/30 08:04:05"},
      {moved(12), time, "Waiting for events; 12 objects moved, the last at 2026/12/30 08:04:05"},
      {failed({{"upload", 1}}), std::nullopt,
       "Waiting for events; no object moved yet; 1 upload failed"},
      {failed({{"object", 1}, {"bucket", 4}}), std::nullopt,
       "Waiting for events; no object moved yet"},
      {inHand({{"photos/2026/a.jpg", std::nullopt, 0}}), std::nullopt,
       "Moving photos/2026/a.jpg; no object moved yet"},
      {inHand({{"b/line\nbreak", std::nullopt, 0}}), std::nullopt,
       "Moving b/line\\nbreak; no object moved yet"},
      // How far the object in hand has gone, in the unit of its size.
      {inHand({{"b/big", 4 * kGiB, 1288490189}}), std::nullopt,
       "Moving b/big: 1.2 of 4.0 GiB; no object moved yet"},
      {inHand({{"b/new", 300 * kMiB, 0}}), std::nullopt,
       "Moving b/new: 0.0 of 300.0 MiB; no object moved yet"},
      {inHand({{"b/unsized", std::nullopt, 3 * kMiB + kMiB / 2}}), std::nullopt,
       "Moving b/unsized: 3.5 MiB; no object moved yet"},
      // Several: their number and the bytes of them all; of a total only when every size is known.
      {inHand({{"b/x", 1 * kGiB, kGiB / 2}, {"b/y", 3 * kGiB, kGiB}}), std::nullopt,
       "Moving 2 objects: 1.5 of 4.0 GiB; no object moved yet"},
      {inHand({{"b/x", 1 * kGiB, kGiB / 2}, {"b/y", std::nullopt, kGiB}}), std::nullopt,
       "Moving 2 objects: 1.5 GiB; no object moved yet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusText(c.counts, c.lastMove), c.expected);
  }
  metrics::Snapshot busy = failed({{"upload", 2}});
  busy.objectsMoved = 3;
  busy.inFlight = {{"b/x", std::nullopt, 0}, {"b/y", std::nullopt, 0}, {"c/z", std::nullopt, 0}};
  EXPECT_EQ(statusText(busy, time),
            "Moving 3 objects; 3 objects moved, the last at 2026/12/30 08:04:05; 2 uploads failed");
  EXPECT_EQ(statusText(busy, time, "the key expires"),
            "Moving 3 objects; 3 objects moved, the last at 2026/12/30 08:04:05; 2 uploads failed; "
            "the key expires");
}

// A datagram socket standing in for systemd's notification socket, named in NOTIFY_SOCKET for
// the test's length.
class NotifySocket : public testing::Test {
 protected:
  void SetUp() override {
    socket_ = os::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket_);
    const std::string name = "sealrelay-notify-test-" + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }

  // The next datagram, or "" when none is waiting.
  std::string received() {
    char buffer[4096];
    const ssize_t size = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
  }

  os::UniqueFd socket_;
};

TEST_F(NotifySocket, StartUpReadyStatusAndStoppingReachTheManager) {
  ServiceManager::startingUp("no manager yet: nothing is sent");
  ServiceManager manager;
  ServiceManager::startingUp("Retrying HEAD \"http://t/k\" in 1.0 s, attempt 2 of 10: refused");
  EXPECT_EQ(received(),
            "STATUS=Starting: Retrying HEAD \"http://t/k\" in 1.0 s, attempt 2 of 10: refused");
  manager.warn(std::nullopt);  // not ready yet: nothing is sent
  manager.ready();
  EXPECT_EQ(received(), "READY=1\nSTATUS=Waiting for events; no object moved yet");
  ServiceManager::startingUp("a retry once the service listens");
  EXPECT_EQ(received(), "") << "start-up is over";

  metrics::Counters& counters = metrics::processCounters();
  counters.objectBegun("b/k");
  manager.progressed();
  EXPECT_EQ(received(), "STATUS=Moving b/k; no object moved yet");
  counters.objectMoved();
  counters.objectEnded("b/k");
  counters.moveFailed("upload");
  manager.progressed();
  const std::string status = received();
  EXPECT_TRUE(status.starts_with("STATUS=Waiting for events; 1 object moved, the last at "))
      << status;
  EXPECT_TRUE(status.ends_with("; 1 upload failed")) << status;
  manager.warn("the key expires");
  EXPECT_TRUE(received().ends_with("; 1 upload failed; the key expires"));
  manager.stopping();
  EXPECT_EQ(received(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(received(), "");
}

// A manager that reads nothing: its socket's queue fills after a few notes. Every later note is
// dropped at once instead of waiting for a reader, and the drop is said once.
TEST_F(NotifySocket, NotesTheManagerHasNoRoomForAreDroppedAndSaidOnce) {
  ServiceManager manager;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    manager.progressed();
  }
  manager.stopping();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), droppedNoteLine(std::nullopt) + "\n");
  // The first note went through; what it counts depends on the tests run before in this process.
  EXPECT_TRUE(received().starts_with("STATUS=Waiting for events; "));
}

TEST(ServiceManager, ANoteThatCannotBeToldIsSaidOnce) {
  const std::string tooLong(200, 'x');
  const struct {
    std::string address;
    std::string reason;
  } cases[] = {
      {"/nonexistent/notify", "send /nonexistent/notify: No such file or directory"},
      {"@", "the address \"@\" is no local socket name"},
      {"/" + tooLong, "the address \"/" + tooLong + "\" is no local socket name"},
  };
  for (const auto& c : cases) {
    ::setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    ServiceManager manager;
    testing::internal::CaptureStderr();
    manager.ready();
    manager.progressed();
    manager.stopping();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), droppedNoteLine(Error{c.reason}) + "\n");
  }
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceManager, WithoutNotifySocketNothingHappens) {
  const auto expectSilent = [] {
    ServiceManager manager;
    testing::internal::CaptureStderr();
    manager.ready();
    manager.progressed();
    manager.stopping();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  };
  ::unsetenv("NOTIFY_SOCKET");
  expectSilent();
  ::setenv("NOTIFY_SOCKET", "", 1);
  expectSilent();
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
