#include "output/output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard output goes to a temporary file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string text() const {
    std::string text;
    char buffer[4096];
    std::rewind(file_);
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      text.append(buffer, got);
    }
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(ObjectLines, TagTheLinesOfTheirThread) {
  const CapturedStdout out;
  printLine("no object in hand");
  {
    const ObjectLines lines("b", "dir/k\n");  // the tag is escaped like the rest of the line
    printLine("one");
    {
      const ObjectLines inner("c", "x");
      printLine("two");
    }
    printLine("three\tend");
    std::thread([] { printLine("another thread"); }).join();
  }
  printLine("done");
  EXPECT_EQ(out.text(),
            "no object in hand\n"
            "[b/dir/k\\n] one\n"
            "[c/x] two\n"
            "[b/dir/k\\n] three\\tend\n"
            "another thread\n"
            "done\n");
}

// The two ends of a channel that standard output may be: [0] is read, [1] is written.
struct Channel {
  const char* name;
  bool (*open)(int ends[2]);
};

bool openPipe(int ends[2]) {
  return ::pipe(ends) == 0;
}

// A stream socket like journald's, with buffers so small that every long line takes many writes.
bool openStreamSocket(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    return false;
  }
  const int small = 4096;
  return ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0 &&
         ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0;
}

TEST(PrintLine, KeepsLongLinesWholeWhenSeveralThreadsPrint) {
  // Longer than a pipe holds, so no line fits one write, and the reader takes them slowly.
  constexpr std::size_t kLineLength = 100 * 1024;
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 6;
  for (const Channel& channel :
       {Channel{"pipe", openPipe}, Channel{"stream socket", openStreamSocket}}) {
    SCOPED_TRACE(channel.name);
    int ends[2];
    ASSERT_TRUE(channel.open(ends));
    std::string received;
    std::thread reader([&] {
      char buffer[1000];
      for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(got));
      }
    });
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    {
      std::vector<std::jthread> printers;
      for (int t = 0; t < kThreads; ++t) {
        printers.emplace_back([t] {
          const std::string line(kLineLength, static_cast<char>('a' + t));
          for (int i = 0; i < kLinesEach; ++i) {
            printLine(line);
          }
        });
      }
    }
    ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
    ::close(saved);
    reader.join();
    ::close(ends[0]);

    std::vector<int> linesOf(kThreads);
    std::size_t broken = 0;
    for (std::size_t at = 0; at < received.size();) {
      const std::size_t end = std::min(received.find('\n', at), received.size());
      const std::string_view line(received.data() + at, end - at);
      const int t = line.empty() ? -1 : line.front() - 'a';
      if (t >= 0 && t < kThreads && line.size() == kLineLength &&
          line.find_first_not_of(line.front()) == std::string_view::npos) {
        ++linesOf[static_cast<std::size_t>(t)];
      } else {
        ++broken;
      }
      at = end + 1;
    }
    EXPECT_EQ(broken, 0U);
    EXPECT_EQ(linesOf, std::vector<int>(kThreads, kLinesEach));
  }
}

}  // namespace
