#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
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

TEST(Ascii, ClassesEndAtTheirBoundsAndHoldNoByteAboveAscii) {
  // The neighbours of each range ('/' and ':' around the digits, '@' and '[' around the
  // capitals, '`' and '{' around the small letters) and bytes above 0x7f.
  for (const char c : {'/', ':', '@', '[', '`', '{', '\x80', '\xC3', '\xFF'}) {
    EXPECT_FALSE(isAsciiAlnum(c)) << static_cast<int>(c);
  }
  for (const char c : {'0', '9', 'A', 'Z', 'a', 'z'}) {
    EXPECT_TRUE(isAsciiAlnum(c)) << c;
  }
  for (const char c : {'\0', '\t', '\x1F', '\x7F'}) {
    EXPECT_TRUE(isAsciiControl(c)) << static_cast<int>(c);
  }
  for (const char c : {' ', '~', '\x80', '\x9F', '\xFF'}) {
    EXPECT_FALSE(isAsciiControl(c)) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace text
