#include "service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/unique_fd.h"

namespace {

TEST(StatusText, SaysHowManyObjectsMovedAndWhenTheLastWas) {
  const std::time_t when = 1798617845;  // 2026/12/30 08:04:05 UTC
  std::tm time{};
  gmtime_r(&when, &time);
  EXPECT_EQ(statusText(0, std::nullopt), "Waiting for events; no object moved yet");
  EXPECT_EQ(statusText(1, time),
            "Waiting for events; 1 object moved, the last at 2026/12/30 08:04:05");
  EXPECT_EQ(statusText(12, time),
            "Waiting for events; 12 objects moved, the last at 2026/12/30 08:04:05");
  EXPECT_EQ(statusText(0, std::nullopt, "the key expires"),
            "Waiting for events; no object moved yet; the key expires");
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

TEST_F(NotifySocket, ReadyStatusAndStoppingReachTheManager) {
  ServiceManager manager;
  manager.warn(std::nullopt);  // not ready yet: nothing is sent
  manager.ready();
  EXPECT_EQ(received(), "READY=1\nSTATUS=Waiting for events; no object moved yet");
  manager.objectMoved();
  manager.warn("the key expires");
  manager.objectMoved();
  EXPECT_TRUE(received().starts_with("STATUS=Waiting for events; 1 object moved, the last at "));
  EXPECT_TRUE(received().ends_with("; the key expires"));
  EXPECT_TRUE(received().starts_with("STATUS=Waiting for events; 2 objects moved, the last at "));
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
    manager.objectMoved();
  }
  manager.stopping();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), droppedNoteLine(std::nullopt) + "\n");
  EXPECT_TRUE(received().starts_with("STATUS=Waiting for events; 1 object moved, "));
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
    manager.objectMoved();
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
    manager.objectMoved();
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
