#include "text/trim.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(Trim, RemovesTheGivenBlanksAtBothEndsOnly) {
  const struct {
    const char* text;
    Blanks blanks;
    const char* expected;
  } cases[] = {
      {" \t a b \r\n", kLineBlanks, "a b"},
      {"\r\n", kLineBlanks, ""},
      {"", kLineBlanks, ""},
      {"\tx\r", kSpaceAndTab, "x\r"},
      {"x", kSpaceAndTab, "x"},
      {" a\tb ", kSpaceAndTab, "a\tb"},
      {"\v x \f", kLineBlanks, "\v x \f"},
      {"\v x \f", kWhiteSpace, "x"},
      {"\xC2\xA0 \tx y\xE2\x80\x80\xE3\x80\x80\r\n", kWhiteSpace, "x y"},
      {"\xC2\xA0x\xC2\xA0", kLineBlanks, "\xC2\xA0x\xC2\xA0"},
      {"\xE2\x80\x8Bx", kWhiteSpace, "\xE2\x80\x8Bx"},  // a zero-width space is no blank
      {"\xC2 ", kWhiteSpace, "\xC2"},                   // a cut sequence stays
      {" \xE2\x80\xA8 ", kWhiteSpace, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text, c.blanks), c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace text
