#include "output/output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <utility>

#include "text/printable.h"

namespace {

// The printable tag of the object this thread has in hand; empty for none.
thread_local std::string currentTag;

// Held while a line is written, so that a line the system takes in several writes (a pipe or a
// stream socket takes at most what its buffer holds) is never split by another thread's line.
// One for both streams: under a service manager they often share one socket.
std::timed_mutex lineMutex;

// Writes all of `pieces` to `fd`, in one write unless the system takes less; the caller holds
// lineMutex, so the rest of a short write goes out before any other line.
void writeLineLocked(int fd, std::array<iovec, 3> pieces) {
  std::span<iovec> rest(pieces);
  while (!rest.empty()) {
    const ssize_t written = ::writev(fd, rest.data(), static_cast<int>(rest.size()));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    auto done = static_cast<std::size_t>(written);
    while (!rest.empty() && done >= rest.front().iov_len) {
      done -= rest.front().iov_len;
      rest = rest.subspan(1);
    }
    if (!rest.empty()) {
      rest.front().iov_base = static_cast<char*>(rest.front().iov_base) + done;
      rest.front().iov_len -= done;
    }
  }
}

void writeLine(int fd, std::array<iovec, 3> pieces) {
  const std::lock_guard lock(lineMutex);
  writeLineLocked(fd, pieces);
}

// Writes `tag`, text::printable(`text`) and a line feed to `fd` as one line.
void printTo(int fd, std::string_view tag, std::string_view text) {
  // A line may hold megabytes of a notification: it is copied only when it needs escapes.
  std::string escaped;
  if (!text::isPrintable(text)) {
    escaped = text::printable(text);
    text = escaped;
  }
  char lineFeed = '\n';
  writeLine(fd, {iovec{const_cast<char*>(tag.data()), tag.size()},
                 iovec{const_cast<char*>(text.data()), text.size()}, iovec{&lineFeed, 1}});
}

}  // namespace

void printLine(std::string_view text) {
  printTo(STDOUT_FILENO, currentTag, text);
}

void printNote(std::string_view text) {
  printTo(STDERR_FILENO, {}, text);
}

void printLastLine(std::string_view line) {
  // A line stuck in a full standard output is given a moment; after it the line goes out anyway.
  static_cast<void>(lineMutex.try_lock_for(std::chrono::seconds(1)));
  writeLineLocked(STDERR_FILENO,
                  {iovec{const_cast<char*>(line.data()), line.size()}, iovec{}, iovec{}});
}

std::string objectTag(std::string_view bucket, std::string_view key) {
  std::string tag = "[";
  return tag.append(bucket).append("/").append(key).append("] ");
}

ObjectLines::ObjectLines(std::string_view bucket, std::string_view key)
    : previous_(std::exchange(currentTag, text::printable(objectTag(bucket, key)))) {}

ObjectLines::~ObjectLines() {
  currentTag = std::move(previous_);
}

std::string timestamp(const std::tm& localTime) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &localTime);
  return stamp;
}

std::tm localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  return localTime;
}
