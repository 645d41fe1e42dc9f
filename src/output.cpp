#include "output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <span>
#include <utility>

#include "text/hex.h"
#include "text/utf8.h"

namespace {

// C1 controls, the line and paragraph separators, and the controls of bidirectional text.
bool isInvisibleControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Whether the code point `c` is written escaped.
bool needsEscape(char32_t c) {
  return c < 0x20 || c == 0x7F || isInvisibleControl(c);
}

// The length of the longest start of `text` that prints as it is.
std::size_t plainPrefix(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    const std::size_t length = text::utf8SequenceLength(rest);
    if (length == 0 || needsEscape(text::utf8CodePoint(rest, length))) {
      break;
    }
    at += length;
  }
  return at;
}

// Appends the escape of what `text` starts with, a character to escape or a stray byte, and
// returns the number of bytes it stands for.
std::size_t appendEscape(std::string& out, std::string_view text) {
  const std::size_t length = text::utf8SequenceLength(text);
  if (length == 0) {
    out += "\\x";
    text::appendHex(out, static_cast<unsigned char>(text[0]));
    return 1;
  }
  const char32_t c = text::utf8CodePoint(text, length);
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x80) {
    out += "\\x";
    text::appendHex(out, static_cast<unsigned char>(c));
  } else {  // the characters to escape all lie below U+10000
    out += "\\u";
    text::appendHex(out, static_cast<unsigned char>(c >> 8));
    text::appendHex(out, static_cast<unsigned char>(c & 0xFF));
  }
  return length;
}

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

// Writes `tag`, printable(`text`) and a line feed to `fd` as one line.
void printTo(int fd, std::string_view tag, std::string_view text) {
  // A line may hold megabytes of a notification: it is copied only when it needs escapes.
  std::string escaped;
  if (plainPrefix(text) < text.size()) {
    escaped = printable(text);
    text = escaped;
  }
  char lineFeed = '\n';
  writeLine(fd, {iovec{const_cast<char*>(tag.data()), tag.size()},
                 iovec{const_cast<char*>(text.data()), text.size()}, iovec{&lineFeed, 1}});
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t plain = plainPrefix(text); !text.empty(); plain = plainPrefix(text)) {
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (!text.empty()) {
      text.remove_prefix(appendEscape(out, text));
    }
  }
  return out;
}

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
    : previous_(std::exchange(currentTag, printable(objectTag(bucket, key)))) {}

ObjectLines::~ObjectLines() {
  currentTag = std::move(previous_);
}

std::string formatMap(const std::map<std::string, std::string>& map, std::string prefix) {
  std::size_t size = prefix.size() + 5;
  for (const auto& [key, value] : map) {
    size += key.size() + value.size() + 2;
  }
  prefix.reserve(size);
  prefix += "map[";  // fixed text: keep as is (with the ":", " " and "]" below)
  const char* separator = "";
  for (const auto& [key, value] : map) {
    prefix.append(separator).append(key).append(":").append(value);
    separator = " ";
  }
  return prefix += "]";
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

std::string eventLine(std::string_view bucket, std::string_view key, std::int64_t size,
                      const std::map<std::string, std::string>& userMetadata) {
  // fixed text: keep as is (the event line's words)
  std::string prefix = "bucket: ";
  prefix.append(bucket).append(" name: ").append(key).append(" size: ");
  return formatMap(userMetadata, prefix.append(std::to_string(size)).append(" user_meta: "));
}
