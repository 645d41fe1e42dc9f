/*
 * Fixes both directions of query escaping with tables, then checks that they cancel out in a round
 * trip. queryEscape writes a blank as "+" and other bytes outside the unreserved set as "%" with
 * two upper-case hex digits. queryUnescape accepts more than that, such as lower-case digits or a
 * raw "/", but yields nullopt when a "%" lacks its two digits.
 */
#include "text/query_escape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace text {
namespace {

TEST(QueryEscape, KeepsTheUnreservedBytesAndEscapesEveryOther) {
  struct Case {
    std::string raw;
    std::string escaped;
  } const cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"1+1=2", "1%2B1%3D2"},
      {"100%", "100%25"},
      {"dir/sub/file.txt", "dir%2Fsub%2Ffile.txt"},
      {"\xC3\xBC", "%C3%BC"},  // "ü": each byte of its UTF-8
      {std::string("\0\n\x7F", 3), "%00%0A%7F"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryEscape(c.raw), c.escaped) << c.raw;
  }
}

struct UnescapeCase {
  std::string escaped;
  std::optional<std::string> raw;  // nullopt: refused
};

TEST(QueryUnescape, PlusIsABlankAndPercentNamesAByte) {
  // In "%%41" the first "%" is followed by "%4", which is no hex pair, so the whole text is
  // refused instead of the valid "%41" being picked out.
  const UnescapeCase cases[] = {
      {"", ""},
      {"plain-key_1.txt~", "plain-key_1.txt~"},
      {"a+b", "a b"},
      {"a%20b", "a b"},
      {"%2B", "+"},
      {"a%2Bb+c", "a+b c"},
      {"100%25", "100%"},
      {"dir%2Fsub%2Ffile", "dir/sub/file"},
      {"dir/sub", "dir/sub"},  // a raw "/" stays
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"caf%c3%a9", "caf\xc3\xa9"},
      {"%E6%97%A5%E6%9C%AC", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"a%2", std::nullopt},
      {"%G0", std::nullopt},
      {"%0G", std::nullopt},
      {"%%41", std::nullopt},
      {"100%", std::nullopt},
      {"% 1", std::nullopt},
  };
  for (const UnescapeCase& c : cases) {
    SCOPED_TRACE("\"" + c.escaped + "\"");
    EXPECT_EQ(text::queryUnescape(c.escaped), c.raw);
  }
}

// What the sweep publishes (queryEscape) the consumer reads back as it was, every byte included.
TEST(QueryUnescape, UndoesQueryEscape) {
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  for (const std::string& raw : {std::string("a b+c%d/\xc3\xbcn\xc3\xaf \xe6\x97\xa5.txt"),
                                 std::string("  ++%%  "), everyByte}) {
    EXPECT_EQ(text::queryUnescape(text::queryEscape(raw)), raw);
  }
}

}  // namespace
}  // namespace text
