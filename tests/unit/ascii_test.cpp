#include "store/ascii.h"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(Ascii, LowerCaseTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(asciiLowerCase("X-Amz-Date: AZaz09@[`{"), "x-amz-date: azaz09@[`{");
  EXPECT_EQ(asciiLowerCase("\xC3\x84\xC3\xA4"), "\xC3\x84\xC3\xA4");  // "Ää" in UTF-8 stays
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
