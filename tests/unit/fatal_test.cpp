#include "service/fatal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "output/output.h"

namespace {

TEST(FatalLine, DateAndTimeArePaddedBeforeTheText) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 5;
  time.tm_hour = 7;
  time.tm_min = 3;
  time.tm_sec = 9;
  EXPECT_EQ(fatalLine(time, "exit status 2"), "2026/01/05 07:03:09 exit status 2\n");
  time.tm_hour = 23;
  EXPECT_EQ(fatalLine(time, ""), "2026/01/05 23:03:09 \n");
}

TEST(FatalLine, ATextFromOutsideStaysOneLine) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mday = 1;
  EXPECT_EQ(fatalLine(time, "no\n2026/01/01 00:00:00 forged\r"),
            "2026/01/01 00:00:00 no\\n2026/01/01 00:00:00 forged\\r\n");
}

TEST(FatalStop, WritesOneLineToStandardErrorAndExitsWithOne) {
  EXPECT_EXIT(fatalStop(Error{"The specified key does not exist."}), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} The specified key does not "
              "exist\\.\n$");
}

// Under a service manager both streams often share one stream socket. A fatal stop while other
// threads print long lines there must not land inside one of them: in a child whose standard
// output and error are one small socket, four threads print without end and a fifth stops.
TEST(FatalStop, ItsLineIsWholeBesideLongLinesOfOtherThreadsOnOneSocket) {
  constexpr std::size_t kLineLength = 64 * 1024;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    for (int t = 0; t < 4; ++t) {
      std::thread([t] {
        const std::string line(kLineLength, static_cast<char>('a' + t));
        for (;;) {
          printLine(line);
        }
      }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fatalStop(Error{"the end"});
  }
  ::close(ends[1]);
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

  // Every line is one thread's whole line, but for the fatal line, the last one.
  ASSERT_TRUE(received.ends_with(" the end\n"));
  const std::size_t fatal = received.rfind('\n', received.size() - 2) + 1;
  EXPECT_EQ(received.size() - fatal, std::string("YYYY/MM/DD HH:MM:SS the end\n").size());
  for (std::size_t at = 0; at < fatal;) {
    const std::size_t end = received.find('\n', at);
    const std::string_view line(received.data() + at, end - at);
    ASSERT_EQ(line.size(), kLineLength);
    ASSERT_EQ(line.find_first_not_of(line.front()), std::string_view::npos);
    at = end + 1;
  }
}

}  // namespace
