#include "os/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace os {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// Writes `bytes` in 64 KiB pieces, then ends with `end`.
Feeder feedBytes(std::string bytes, Status end = ok()) {
  return [bytes = std::move(bytes), end](StdinWriter& writer) -> Status {
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      if (Status written = writer.write(std::string_view(bytes).substr(at, kPiece)); !written) {
        return written;
      }
    }
    return end;
  };
}

Sink collectInto(std::string& out) {
  return [&out](std::string_view chunk) {
    out.append(chunk);
    return ok();
  };
}

std::string randomBytes(size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator());
  }
  return bytes;
}

std::string everyByteValue() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

std::string errorText(const Status& status) {
  return status ? "success" : status.error().message;
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":\t")) {
      return line.substr(name.size() + 2);
    }
  }
  return "missing";
}

// A /proc signal set without glibc's reserved signals (32 up to SIGRTMIN): glibc's posix_spawn
// leaves those ignored in every child, and no program can name them.
uint64_t withoutReservedSignals(const std::string& hexSet) {
  uint64_t set = std::stoull(hexSet, nullptr, 16);
  for (int signal = 32; signal < SIGRTMIN; ++signal) {
    set &= ~(uint64_t{1} << (signal - 1));
  }
  return set;
}

size_t openFdCount() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// Tests run with SIGPIPE and SIGXFSZ ignored, as the service does; the dispositions found before
// are restored afterwards, since every test shares this process.
class RunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGPIPE, nullptr, &savedPipe_);
    sigaction(SIGXFSZ, nullptr, &savedFileSize_);
    ignoreWriteSignals();
  }
  void TearDown() override {
    sigaction(SIGPIPE, &savedPipe_, nullptr);
    sigaction(SIGXFSZ, &savedFileSize_, nullptr);
  }

  // Runs the program with empty input and returns what it wrote to standard output.
  static std::string outputOf(const std::string& program, const std::vector<std::string>& args) {
    std::string output;
    EXPECT_EQ(errorText(run(program, args, feedBytes(""), collectInto(output))), "success");
    return output;
  }

 private:
  struct sigaction savedPipe_ {};
  struct sigaction savedFileSize_ {};
};

TEST_F(RunnerTest, PassesInputAndArgumentsAndReturnsOutput) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string input;
    std::string output;
  };
  const std::string mebibyte = randomBytes(kMiB);
  const Case cases[] = {
      {"empty input", "cat", {}, "", ""},
      {"every byte value", "cat", {}, everyByteValue(), everyByteValue()},
      {"1 MiB", "cat", {}, mebibyte, mebibyte},
      {"arguments unsplit, no shell", "printf", {"%s|", "a b", "$HOME"}, "", "a b|$HOME|"},
      {"stderr discarded",
       "sh",
       {"-c", "echo out; echo err >&2; readlink /proc/self/fd/2"},
       "",
       "out\n/dev/null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_EQ(errorText(run(c.program, c.args, feedBytes(c.input), collectInto(output))),
              "success");
    EXPECT_TRUE(output == c.output) << "output of " << output.size() << " bytes";
  }
}

TEST_F(RunnerTest, ReportsStartFailureAndAbnormalEnd) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"sh", {"-c", "exit 3"}, "exit status 3"},
      {"sh", {"-c", "kill -KILL $$"}, "signal: killed"},
      {"sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"sealrelay-no-such-program", {}, "sealrelay-no-such-program not found on PATH"},
      {"/nonexistent/gpg", {}, "cannot start /nonexistent/gpg: No such file or directory"},
      {"/dev/null", {}, "cannot start /dev/null: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    std::string output;
    EXPECT_EQ(errorText(run(c.program, c.args, feedBytes("input"), collectInto(output))), c.error);
  }
}

TEST_F(RunnerTest, ExitOutranksFeederWhichOutranksSink) {
  struct Case {
    int exitCode;
    bool feederFails;
    std::string error;
  };
  const Case cases[] = {
      {2, true, "exit status 2"},
      {0, true, "source failed"},
      {0, false, "sink failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Status end = c.feederFails ? Status(fail("source failed")) : ok();
    const Status result =
        run("sh", {"-c", "cat; exit " + std::to_string(c.exitCode)}, feedBytes("data", end),
            [](std::string_view) -> Status { return fail("sink failed"); });
    EXPECT_EQ(errorText(result), c.error);
  }
}

TEST_F(RunnerTest, ChildThatStopsReadingIsNoErrorByItself) {
  struct Case {
    int exitCode;
    Status feederEnd;
    std::string error;
  };
  const Case cases[] = {
      {0, ok(), "success"},
      {4, fail("source failed"), "exit status 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    bool closedByChild = false;
    const Feeder feedAndNote = [&](StdinWriter& writer) {
      const Status fed = feedBytes(std::string(8 * kMiB, 'x'), c.feederEnd)(writer);
      closedByChild = writer.closedByChild();
      return fed;
    };
    std::string output;
    const Status result =
        run("sh", {"-c", "exit " + std::to_string(c.exitCode)}, feedAndNote, collectInto(output));
    EXPECT_EQ(errorText(result), c.error);
    EXPECT_TRUE(closedByChild);
  }
}

TEST_F(RunnerTest, CountsOnlyTheInputTheChildTook) {
  struct Case {
    std::string script;
    bool whole;
  };
  const Case cases[] = {{"cat >/dev/null", true}, {"head -c 10 >/dev/null", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::uint64_t offered = 8 * kMiB;
    std::uint64_t taken = 0;
    const Feeder feedAndCount = [&](StdinWriter& writer) {
      const Status fed = feedBytes(std::string(offered, 'x'))(writer);
      taken = writer.bytesWritten();
      return fed;
    };
    std::string output;
    EXPECT_EQ(errorText(run("sh", {"-c", c.script}, feedAndCount, collectInto(output))), "success");
    if (c.whole) {
      EXPECT_EQ(taken, offered);
    } else {
      EXPECT_LT(taken, offered);  // what the pipe held when the child went away, at most
    }
  }
}

TEST_F(RunnerTest, FailedSinkIsNotCalledAgainAndTheChildStillFinishes) {
  int calls = 0;
  const Sink failing = [&calls](std::string_view) -> Status {
    ++calls;
    return fail("disk full");
  };
  EXPECT_EQ(errorText(run("cat", {}, feedBytes(randomBytes(4 * kMiB)), failing)), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST_F(RunnerTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  sigset_t blocked;
  sigset_t saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
  const std::string status = outputOf("cat", {"/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  EXPECT_EQ(withoutReservedSignals(statusField(status, "SigIgn")), 0u);
  EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
}

TEST_F(RunnerTest, ChildLeadsItsOwnProcessGroup) {
  const std::string stat = outputOf("cat", {"/proc/self/stat"});
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
  fields >> state >> parent >> group;
  EXPECT_EQ(parent, getpid());
  EXPECT_EQ(group, std::stoi(stat));
  EXPECT_NE(group, getpgrp());
}

// True once `pid` has ended: gone, or a zombie that nobody reaped yet.
bool hasEnded(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

// A child that starts a grandchild, tells its pid and then waits for input that never ends,
// until its feeder returns.
struct GrandchildRun {
  std::mutex mutex;
  std::string output;  // guarded by mutex

  Sink collect() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mutex);
      output.append(chunk);
      return ok();
    };
  }

  bool told() {
    std::lock_guard lock(mutex);
    return output.find('\n') != std::string::npos;
  }

  Status run(const Feeder& feed, const Cancellation* giveUp = nullptr) {
    return os::run("sh", {"-c", "sleep 600 & echo $!; exec cat"}, feed, collect(), giveUp);
  }

  // Waits until the grandchild has ended; false when it is still there after some seconds.
  bool grandchildEnded() const {
    const pid_t grandchild = std::stoi(output);
    for (int tries = 0; tries < 500 && !hasEnded(grandchild); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return hasEnded(grandchild);
  }
};

// Waits until `done` holds, or a minute has passed: long enough for a heavily loaded machine to
// start a shell, so that only a broken runner gets there.
template <class Predicate>
void waitUntil(Predicate done) {
  for (int tries = 0; tries < 6000 && !done(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(RunnerTest, KillChildGroupsEndsEveryChildAndWhatItStarted) {
  // Two runs at the same time, on two threads: one call ends both children and grandchildren.
  GrandchildRun first;
  GrandchildRun second;
  std::atomic<bool> killed = false;
  Status secondRan = ok();
  std::thread other([&] {
    secondRan = second.run([&](StdinWriter&) {
      waitUntil([&] { return killed.load(); });
      return ok();
    });
  });
  const Feeder killOnceBothTold = [&](StdinWriter&) {
    waitUntil([&] { return first.told() && second.told(); });
    killChildGroups();
    killed = true;
    return ok();
  };
  EXPECT_EQ(errorText(first.run(killOnceBothTold)), "signal: killed");
  other.join();
  EXPECT_EQ(errorText(secondRan), "signal: killed");
  for (GrandchildRun* run : {&first, &second}) {
    EXPECT_TRUE(run->grandchildEnded());
  }
}

TEST_F(RunnerTest, GiveUpRequestEndsTheChildAndWhatItStarted) {
  // The request comes from another thread while the child runs and its input stays open.
  Cancellation giveUp;
  GrandchildRun running;
  std::thread requester([&] {
    waitUntil([&] { return running.told(); });
    giveUp.cancel();
  });
  const Feeder holdInputOpen = [&](StdinWriter&) {
    waitUntil([&] { return giveUp.cancelled(); });
    return ok();
  };
  EXPECT_EQ(errorText(running.run(holdInputOpen, &giveUp)), "signal: killed");
  requester.join();
  EXPECT_TRUE(running.grandchildEnded());

  // A run begun after the request ends its child at once, whatever the child does.
  std::string output;
  EXPECT_EQ(errorText(run("sleep", {"600"}, feedBytes(""), collectInto(output), &giveUp)),
            "signal: killed");
}

TEST_F(RunnerTest, LeavesNoDescriptorOpen) {
  const size_t before = openFdCount();
  std::string output;
  const Sink failing = [](std::string_view) -> Status { return fail("disk full"); };
  EXPECT_TRUE(run("cat", {}, feedBytes("abc"), collectInto(output)));
  EXPECT_FALSE(run("sealrelay-no-such-program", {}, feedBytes("abc"), collectInto(output)));
  EXPECT_FALSE(run("cat", {}, feedBytes("abc"), failing));
  EXPECT_TRUE(run("true", {}, feedBytes(std::string(kMiB, 'x')), collectInto(output)));
  EXPECT_EQ(openFdCount(), before);
}

// Exit code 0 when a write to a closed pipe fails with EPIPE and a write past the file size
// limit with EFBIG; without ignored signals either write ends the process instead.
int probeWriteFailures() {
  ignoreWriteSignals();
  int ends[2];
  if (pipe(ends) != 0) {
    return 2;
  }
  close(ends[0]);
  const bool brokenPipeFails = write(ends[1], "x", 1) < 0 && errno == EPIPE;
  std::FILE* file = std::tmpfile();
  const rlimit noFileSize{0, 0};
  if (file == nullptr || setrlimit(RLIMIT_FSIZE, &noFileSize) != 0) {
    return 2;
  }
  const bool oversizeFails = write(fileno(file), "x", 1) < 0 && errno == EFBIG;
  return brokenPipeFails && oversizeFails ? 0 : 1;
}

TEST(IgnoreWriteSignalsDeathTest, WritesFailInsteadOfEndingTheProcess) {
  EXPECT_EXIT(_exit(probeWriteFailures()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace os
