#include "store/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace store {
namespace {

TEST(Ascii, LowerCaseTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(asciiLowerCase("X-Amz-Date: AZaz09@[`{"), "x-amz-date: azaz09@[`{");
  EXPECT_EQ(asciiLowerCase("\xC3\x84\xC3\xA4"), "\xC3\x84\xC3\xA4");  // "Ää" in UTF-8 stays
}

TEST(Ascii, UpperTouchesOnlyAsciiSmallLetters) {
  std::string text = "x-amz-meta: AZaz09@[`{\xC3\xA4";
  for (char& c : text) {
    c = asciiUpper(c);
  }
  EXPECT_EQ(text, "X-AMZ-META: AZAZ09@[`{\xC3\xA4");
}

TEST(Ascii, HexDigitValueOfBothCasesAndNoneForOtherCharacters) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) {
    EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
  }
}

TEST(Ascii, TrimmedRemovesTheGivenBlanksAtBothEndsOnly) {
  const struct {
    const char* text;
    const char* blanks;
    const char* expected;
  } cases[] = {
      {" \t a b \r\n", " \t\r\n", "a b"},
      {"\r\n", " \t\r\n", ""},
      {"", " \t\r\n", ""},
      {"\tx\r", " \t", "x\r"},
      {"x", " \t", "x"},
      {" a\tb ", " ", "a\tb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text, c.blanks), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace store
