/*
 * Checks that hex output is appended to the text already there, and that the digit lookup answers
 * -1 for a non-digit.
 */
#include "text/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

TEST(Hex, AppendsTwoDigitsInTheCaseAsked) {
  std::string text = "%";
  appendHex(text, 0x0A);
  appendHex(text, 0xFF, /*upper=*/true);
  appendHex(text, 0x00);
  EXPECT_EQ(text, "%0aFF00");
}

TEST(Hex, DigitValueOfBothCasesAndNoneForOtherCharacters) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  // Most of these sit just outside the ranges 0-9, A-F and a-f in ASCII, so a bound that is off by
  // one shows here.
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) {
    EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace text
