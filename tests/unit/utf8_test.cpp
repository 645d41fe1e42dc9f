#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

TEST(Utf8, SequenceLengthOfWellFormedAndZeroForAnythingElse) {
  const struct {
    std::string text;
    std::size_t length;
    char32_t codePoint;  // when length is not 0
  } cases[] = {
      {"a", 1, U'a'},
      {std::string("\0", 1), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF"
       "x",
       4, 0x10FFFF},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xE0\x9F\xBF", 0, 0},      // overlong, three bytes
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},      // cut short
      {"\xE2\x28\xA1", 0, 0},  // a second byte that is no continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8SequenceLength(c.text), c.length) << testing::PrintToString(c.text);
    if (c.length != 0) {
      EXPECT_EQ(utf8CodePoint(c.text, c.length), c.codePoint) << testing::PrintToString(c.text);
    }
  }
}

TEST(Utf8, ValidOnlyWhenEverySequenceIs) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("caf\xC3\xA9 \xF0\x9F\x94\x92"));
  EXPECT_FALSE(isValidUtf8("caf\xC3"));
  EXPECT_FALSE(isValidUtf8("\xC3\xA9\xFF"));
}

}  // namespace
}  // namespace text
