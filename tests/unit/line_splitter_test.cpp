/*
 * Checks how a byte stream is cut into lines, whatever pieces it arrives in. A helper feeds the
 * stream piece by piece, then calls finish, which delivers a last line that has no line feed, and
 * returns the lines together with the first error. Two tables of cases run through it, one for
 * line ends and blanks and one for the size limit. The remaining tests cover a failing callback
 * and the reuse of a splitter after reset.
 */
#include "events/listen/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace events {
namespace {

// Has to equal the splitter's default size, since the limit cases build it without one: 4194304
// bytes, the number in the error message.
constexpr std::size_t kBuffer = 4 * 1024 * 1024;

struct Collected {
  std::vector<std::string> lines;
  Status status;
};

// Feeds `stream` in pieces of `pieceSize` bytes, then ends it; stops at the first error.
Collected split(LineSplitter& splitter, std::string_view stream, std::size_t pieceSize) {
  Collected out;
  const auto collect = [&](std::string_view line) {
    // Copied into a string, so the result does not depend on how long the view stays valid.
    out.lines.emplace_back(line);
    return ok();
  };
  for (std::size_t at = 0; at < stream.size() && out.status; at += pieceSize) {
    out.status = splitter.feed(stream.substr(at, pieceSize), collect);
  }
  // finish is skipped after an error, so its result cannot replace the one from feed.
  if (out.status) {
    out.status = splitter.finish(collect);
  }
  return out;
}

struct SplitCase {
  std::string name;
  std::string stream;
  std::vector<std::string> lines;
};

class LineSplitterCases : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterCases, SameLinesFedWholeOrByteByByte) {
  // One more than the stream's size feeds it in a single piece. Pieces of one byte part a CR from
  // its LF and blanks from their line, so the splitter has to remember both between calls.
  for (const std::size_t pieceSize : {GetParam().stream.size() + 1, std::size_t{1}}) {
    LineSplitter splitter;
    const Collected got = split(splitter, GetParam().stream, pieceSize);
    ASSERT_TRUE(got.status) << got.status.error().message;
    EXPECT_EQ(got.lines, GetParam().lines) << "piece size " << pieceSize;
  }
}

// Blanks and tabs before a line are dropped, those inside or after it are kept. Only one CR before
// the line feed goes, so "{a}\r\r\n" leaves "{a}\r". Blanks followed by a line feed make an empty
// line; blanks at the end of the stream make none.
INSTANTIATE_TEST_SUITE_P(
    Streams, LineSplitterCases,
    testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"TwoLines", "{a}\n{b}\n", {"{a}", "{b}"}},
                    SplitCase{"CrLf", "{a}\r\n{b}\r\n", {"{a}", "{b}"}},
                    SplitCase{"OnlyOneCrDropped", "{a}\r\r\n", {"{a}\r"}},
                    SplitCase{"CrInsideKept", "{a\rb}\n", {"{a\rb}"}},
                    SplitCase{"LastLineWithoutLf", "{a}\n{b}", {"{a}", "{b}"}},
                    SplitCase{"LastLineCrDropped", "{a}\r", {"{a}"}},
                    SplitCase{"KeepAliveBeforeLine", "  \t  {a}\n \t{b}\n", {"{a}", "{b}"}},
                    SplitCase{"BlanksInsideAndAfterKept", "{ a }  \n", {"{ a }  "}},
                    SplitCase{"EmptyLinesDelivered", "\n\r\n", {"", ""}},
                    SplitCase{"BlanksOnlyLineIsEmpty", "   \n", {""}},
                    SplitCase{"TrailingKeepAliveIsNoLine", "{a}\n    ", {"{a}"}}),
    [](const auto& info) { return info.param.name; });

TEST(LineSplitter, StopsAtTheCallbacksError) {
  LineSplitter splitter;
  std::vector<std::string> seen;
  // Both lines arrive in one piece, so the error on "a" has to end the call before "b" is
  // delivered.
  const Status status = splitter.feed("a\nb\n", [&](std::string_view line) -> Status {
    seen.emplace_back(line);
    return fail("bad line");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "bad line");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(LineSplitter, ResetDropsThePartialLine) {
  LineSplitter splitter;
  const auto ignore = [](std::string_view) { return ok(); };
  ASSERT_TRUE(splitter.feed("{half", ignore));
  // Without the reset the next line would come out as "{half{b}".
  splitter.reset();
  const Collected got = split(splitter, "{b}\n", 1);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.lines, std::vector<std::string>{"{b}"});
}

struct LimitCase {
  std::string name;
  // Number of blanks put before the line; `length` counts the x characters after them.
  std::size_t blanks;
  std::size_t length;
  std::string end;
  bool fits;
};

class LineSplitterLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(LineSplitterLimit, LinePlusLfMustFitTheBuffer) {
  const LimitCase& c = GetParam();
  const std::string stream = std::string(c.blanks, ' ') + std::string(c.length, 'x') + c.end;
  LineSplitter splitter;
  // The pieces are much smaller than the limit, so the longest lines are gathered over 64 calls.
  const Collected got = split(splitter, stream, 65536);
  if (!c.fits) {
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().message,
              "notification line too long: a line and its line feed must fit into 4194304 bytes");
    EXPECT_TRUE(got.lines.empty());
    return;
  }
  ASSERT_TRUE(got.status) << got.status.error().message;
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0], std::string(c.length, 'x'));
}

// Text, CR and line feed together may take 4194304 bytes: kBuffer - 2 with CR LF fits exactly,
// kBuffer - 1 with CR LF is one too many. A last line without a line feed has the same limit as
// one with it.
INSTANTIATE_TEST_SUITE_P(Sizes, LineSplitterLimit,
                         testing::Values(LimitCase{"LargestWithLf", 0, kBuffer - 1, "\n", true},
                                         LimitCase{"OneMoreWithLf", 0, kBuffer, "\n", false},
                                         LimitCase{"LargestLast", 0, kBuffer - 1, "", true},
                                         LimitCase{"OneMoreLast", 0, kBuffer, "", false},
                                         LimitCase{"LargestWithCrLf", 0, kBuffer - 2, "\r\n", true},
                                         LimitCase{"CrCounts", 0, kBuffer - 1, "\r\n", false},
                                         LimitCase{"KeepAliveNotCounted", 100, kBuffer - 1, "\n",
                                                   true}),
                         [](const auto& info) { return info.param.name; });

TEST(LineSplitter, UsableAgainAfterOverflowAndReset) {
  LineSplitter splitter(8);
  const auto ignore = [](std::string_view) { return ok(); };
  // With a buffer of 8, eight bytes leave no room for the line feed, so this fails without waiting
  // for one. Seven and a line feed, fed below in pieces of three, fit exactly.
  ASSERT_FALSE(splitter.feed("12345678", ignore));
  splitter.reset();
  const Collected got = split(splitter, "1234567\n", 3);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.lines, std::vector<std::string>{"1234567"});
}

}  // namespace
}  // namespace events
