// Splits a stream into lines, fed in pieces. The input is
//   byte 0      the buffer size: 1 + b for b < 0x80, else (b - 0x7f) * 256 + 1
//   byte 1      K, the number of piece sizes (K % 16)
//   K bytes     the piece sizes, used in turn (0 feeds an empty piece)
//   the rest    the stream
// Properties: the lines and the outcome do not depend on how the stream is cut into pieces, nor
// on whether the splitter was used before (reset); no line is longer than the buffer allows; with a
// buffer too large to overflow, the same lines come, and the small buffer fails exactly at the
// first line that does not fit; every LF ends one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "events/listen/line_splitter.h"

namespace {

using events::LineSplitter;

struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
  std::string error;
  std::size_t fedLines = 0;  // lines delivered by feed, before finish
};

// Feeds `stream` cut at `pieceSizes` (used in turn; all of it at once when none is above 0), then
// finishes, unless a feed fails.
Outcome split(LineSplitter& splitter, std::string_view stream,
              const std::vector<std::size_t>& pieceSizes) {
  Outcome outcome;
  const auto onLine = [&](std::string_view line) -> Status {
    outcome.lines.emplace_back(line);
    return ok();
  };
  const bool cut = std::ranges::any_of(pieceSizes, [](std::size_t n) { return n > 0; });
  for (std::size_t i = 0; !stream.empty() || i == 0; ++i) {
    const std::size_t n =
        cut ? std::min(pieceSizes[i % pieceSizes.size()], stream.size()) : stream.size();
    if (Status fed = splitter.feed(stream.substr(0, n), onLine); !fed) {
      outcome.failed = true;
      outcome.error = fed.error().message;
      return outcome;
    }
    stream.remove_prefix(n);
  }
  outcome.fedLines = outcome.lines.size();
  if (Status finished = splitter.finish(onLine); !finished) {
    outcome.failed = true;
    outcome.error = finished.error().message;
  }
  return outcome;
}

bool sameOutcome(const Outcome& a, const Outcome& b) {
  return a.lines == b.lines && a.failed == b.failed && a.error == b.error &&
         a.fedLines == b.fedLines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) {
    return 0;
  }
  const auto sizeByte = static_cast<unsigned char>(input[0]);
  const std::size_t bufferSize = sizeByte < 0x80 ? sizeByte + 1u : (sizeByte - 0x7fu) * 256 + 1;
  const std::size_t pieceCount =
      std::min<std::size_t>(static_cast<unsigned char>(input[1]) % 16, input.size() - 2);
  std::vector<std::size_t> pieceSizes;
  for (std::size_t i = 0; i < pieceCount; ++i) {
    pieceSizes.push_back(static_cast<unsigned char>(input[2 + i]));
  }
  const std::string_view stream = input.substr(2 + pieceCount);

  LineSplitter splitter(bufferSize);
  const Outcome inPieces = split(splitter, stream, pieceSizes);
  splitter.reset();
  const Outcome atOnce = split(splitter, stream, {});
  FUZZ_CHECK(sameOutcome(inPieces, atOnce));

  const std::size_t maxLine = bufferSize - 1;
  for (const std::string& line : atOnce.lines) {
    FUZZ_CHECK(line.size() <= maxLine);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(!line.starts_with(' ') && !line.starts_with('\t'));
  }
  if (!atOnce.failed) {
    FUZZ_CHECK(atOnce.fedLines == static_cast<std::size_t>(std::ranges::count(stream, '\n')));
    FUZZ_CHECK(atOnce.lines.size() - atOnce.fedLines <= 1);
  }

  // A line and its LF always fit here.
  LineSplitter large(stream.size() + 2);
  const Outcome unbounded = split(large, stream, pieceSizes);
  FUZZ_CHECK(!unbounded.failed);
  FUZZ_CHECK(unbounded.lines.size() >= atOnce.lines.size());
  FUZZ_CHECK(std::equal(atOnce.lines.begin(), atOnce.lines.end(), unbounded.lines.begin()));
  if (atOnce.failed) {
    // The line that did not fit: more than maxLine bytes with its CR, if any, so at least maxLine
    // bytes without.
    FUZZ_CHECK(unbounded.lines[atOnce.lines.size()].size() >= maxLine);
  } else {
    FUZZ_CHECK(unbounded.lines.size() == atOnce.lines.size());
  }
  return 0;
}
