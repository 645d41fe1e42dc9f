#include "os/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/file.h"
#include "os/mutex.h"
#include "os/system_error.h"
#include "os/unique_fd.h"

namespace os {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The room asked for in each pipe: the most an unprivileged process gets by default
// (/proc/sys/fs/pipe-max-size), so that the child writes on while its reader is busy. Where the
// system gives less, the pipe keeps the room it has.
constexpr int kPipeRoom = 1 << 20;

// Both ends close on exec; the spawn's dup2 gives the child inheritable copies on 0 and 1.
Result<Pipe> makePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(systemError("pipe", errno));
  }
  (void)::fcntl(ends[1], F_SETPIPE_SZ, kPipeRoom);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string startError(const std::string& program, int code) {
  if (code == ENOENT && program.find('/') == std::string::npos) {
    return program + " not found on PATH";
  }
  return systemError("cannot start " + program, code).message;
}

// Standard streams and signal state of the child. Returns the first non-zero error code.
int describeChild(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes, int stdinFd,
                  int stdoutFd) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
  for (int code : {
           posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO),
           posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO),
           posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
           posix_spawnattr_setsigdefault(&attributes, &all),
           posix_spawnattr_setsigmask(&attributes, &none),
           posix_spawnattr_setpgroup(&attributes, 0),
           posix_spawnattr_setflags(&attributes, flags),
       }) {
    if (code != 0) {
      return code;
    }
  }
  return 0;
}

std::vector<char*> argumentVector(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int stdinFd,
                    int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  pid_t pid = -1;
  int code = describeChild(actions, attributes, stdinFd, stdoutFd);
  if (code == 0) {
    code = posix_spawnp(&pid, program.c_str(), &actions, &attributes,
                        argumentVector(program, args).data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) {
    return fail(startError(program, code));
  }
  return pid;
}

// Reads the child's output to its end. Chunks go to the sink until it first fails; the rest is
// read and dropped, so the child never blocks on a full pipe.
Status drain(int fd, const Sink& sink) {
  Status result = ok();
  std::vector<char> buffer(256 * 1024);  // a quarter of the pipe's room at a time
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && result) {
      result = std::unexpected(systemError("read child output", errno));
    }
    if (got <= 0) {
      return result;
    }
    if (result) {
      result = sink(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
  }
}

// The children that run() calls wait for, for killChildGroups() on another thread. A child is
// forgotten before it is reaped, so a pid named here is never one the system reused.
Mutex childMutex;
std::set<pid_t> runningChildren GUARDED_BY(childMutex);

// Spawns as spawn() does and names the child among the running ones under one lock, so that a
// killChildGroups() on another thread either comes before the child exists or finds it: none can
// have written anything yet and still be missed.
Result<pid_t> spawnRunning(const std::string& program, const std::vector<std::string>& args,
                           int input, int output) {
  MutexLock lock(childMutex);
  Result<pid_t> child = spawn(program, args, input, output);
  if (child) {
    runningChildren.insert(*child);
  }
  return child;
}

void forgetRunningChild(pid_t pid) {
  MutexLock lock(childMutex);
  runningChildren.erase(pid);
}

// Kills the process group of `pid` unless the child is forgotten (and so may be reaped already).
void killGroupOfRunningChild(pid_t pid) {
  MutexLock lock(childMutex);
  if (runningChildren.contains(pid)) {
    ::kill(-pid, SIGKILL);  // the child leads its own process group
  }
}

Result<int> waitFor(pid_t pid) {
  // The end is waited for without reaping, so the pid stays the child's until it is forgotten.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      const int code = errno;
      forgetRunningChild(pid);
      return std::unexpected(systemError("wait", code));
    }
  }
  forgetRunningChild(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(systemError("wait", errno));
    }
  }
  return status;
}

Status exitOutcome(int status) {
  if (WIFSIGNALED(status)) {
    std::string name = signalText(WTERMSIG(status));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return fail("signal: " + name);  // fixed text: keep as is
  }
  if (WEXITSTATUS(status) != 0) {
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));  // fixed text: keep as is
  }
  return ok();
}

}  // namespace

Status StdinWriter::write(std::string_view bytes) {
  while (!bytes.empty() && !closedByChild_) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      bytesWritten_ += static_cast<std::uint64_t>(written);
    } else if (errno == EPIPE) {
      closedByChild_ = true;
    } else if (errno != EINTR) {
      return std::unexpected(systemError("write child input", errno));
    }
  }
  return ok();
}

Status run(const std::string& program, const std::vector<std::string>& args, const Feeder& feed,
           const Sink& sink, const Cancellation* giveUp) {
  Result<Pipe> input = makePipe();
  if (!input) {
    return std::unexpected(input.error());
  }
  Result<Pipe> output = makePipe();
  if (!output) {
    return std::unexpected(output.error());
  }
  // The drain starts first so that a failure to start it leaves no child behind. It ends once
  // every write end of the output pipe is closed: ours just after the spawn, the child's when
  // it ends.
  Status drained = ok();
  std::thread drainer;
  try {
    drainer =
        std::thread([&drained, &sink, fd = output->read.get()] { drained = drain(fd, sink); });
  } catch (const std::system_error& e) {
    return fail(std::string("start output reader: ") + e.what());
  }
  const Result<pid_t> child = spawnRunning(program, args, input->read.get(), output->write.get());
  input->read.close();
  output->write.close();
  if (!child) {
    drainer.join();
    return std::unexpected(child.error());
  }
  std::optional<CancellationWatch> stopWatch;
  if (giveUp != nullptr) {
    stopWatch.emplace(*giveUp, [pid = *child] { killGroupOfRunningChild(pid); });
  }
  StdinWriter writer(input->write.get());
  const Status fed = feed(writer);
  input->write.close();
  drainer.join();
  const Result<int> status = waitFor(*child);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (Status exited = exitOutcome(*status); !exited) {
    return exited;
  }
  return fed ? drained : fed;
}

void killChildGroups() {
  MutexLock lock(childMutex);
  for (const pid_t child : runningChildren) {
    ::kill(-child, SIGKILL);  // each child leads its own process group
  }
}

void ignoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace os
