// Splits the listen stream into lines within one fixed buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "result/result.h"

namespace events {

// Splits a byte stream into lines at LF and drops one CR at the end of a line. Blanks (space, tab)
// that come before a line begins are the server's keep-alive: they are dropped and do not count
// toward the line's size; once a line has begun, every byte but the LF belongs to it. An LF alone
// ends an empty line, which is delivered like any other. One buffer of `bufferSize` bytes (at least
// 1), reserved once, holds the line being assembled: a line plus its LF must fit, so a line holds
// at most bufferSize-1 bytes (a CR before the LF included).
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t bufferSize = 4 * 1024 * 1024);

  using OnLine = std::function<Status(std::string_view line)>;

  // Hands every line completed by `bytes` to `onLine` and keeps the unfinished rest. Fails when a
  // line outgrows the buffer; stops at the first error of `onLine` and returns it. After an error
  // what is kept is unspecified: reset() before feeding again.
  Status feed(std::string_view bytes, const OnLine& onLine);

  // End of the stream: an unfinished line that has begun is delivered as the last line.
  Status finish(const OnLine& onLine);

  // Drops any unfinished line (after a failed read, before a new stream).
  void reset();

 private:
  Status deliver(const OnLine& onLine);

  std::size_t maxLineSize_;
  std::string line_;  // the line being assembled; not empty once it has begun
};

}  // namespace events
