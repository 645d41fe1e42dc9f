/*
 * Assembles lines from chunks cut anywhere: feed() appends each piece to line_, and deliver()
 * passes it on at a line feed, or from finish() at the end.
 */
#include "events/listen/line_splitter.h"

namespace events {

LineSplitter::LineSplitter(std::size_t bufferSize) : maxLineSize_(bufferSize - 1) {
  line_.reserve(maxLineSize_);
}

Status LineSplitter::feed(std::string_view bytes, const OnLine& onLine) {
  while (!bytes.empty()) {
    if (line_.empty()) {
      const auto begin = bytes.find_first_not_of(" \t");
      if (begin == std::string_view::npos) {
        return ok();
      }
      bytes.remove_prefix(begin);
    }
    const auto end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // line_ never exceeds maxLineSize_, so the subtraction cannot wrap. With a buffer of 8 the
    // limit is 7: 5 bytes held and a piece of 3 fail, since 3 > 2.
    if (piece.size() > maxLineSize_ - line_.size()) {
      return fail("notification line too long: a line and its line feed must fit into " +
                  std::to_string(maxLineSize_ + 1) + " bytes");
    }
    line_.append(piece);
    if (end == std::string_view::npos) {
      return ok();
    }
    bytes.remove_prefix(end + 1);
    if (Status delivered = deliver(onLine); !delivered) {
      return delivered;
    }
  }
  return ok();
}

Status LineSplitter::finish(const OnLine& onLine) {
  return line_.empty() ? ok() : deliver(onLine);
}

void LineSplitter::reset() {
  line_.clear();
}

Status LineSplitter::deliver(const OnLine& onLine) {
  std::string_view line = line_;
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  Status delivered = onLine(line);
  // Cleared only after the call, because the view handed to onLine points into line_.
  line_.clear();
  return delivered;
}

}  // namespace events
