/*
 * Runs printable over a table of texts and their escaped forms, and checks on the same rows that
 * isPrintable holds exactly for those texts that printable leaves unchanged.
 */
#include "text/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

TEST(Printable, EscapesWhatCouldEndOrBendALineAndKeepsTheRest) {
  const struct {
    // A text with an embedded NUL needs the std::string constructor with a length, 21 here; from a
    // bare literal it would end at "nul".
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text: 1/2 %20 ~", "plain text: 1/2 %20 ~"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91 \xE6\x97\xA5",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91 \xE6\x97\xA5"},
      {"a\nSuccessfully uploaded bytes:  999", "a\\nSuccessfully uploaded bytes:  999"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0esc\x1b[2J bel\x07 del\x7f", 21), "nul\\x00esc\\x1b[2J bel\\x07 del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u0085 \\u009b"},
      {"sep \xE2\x80\xA8 \xE2\x80\xA9", "sep \\u2028 \\u2029"},
      {"bidi \xE2\x80\xAE \xE2\x81\xA6", "bidi \\u202e \\u2066"},
      {"bad \xFF \xC3 \xC0\xAF \xED\xA0\x80", "bad \\xff \\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
      {"backslash \\n stays", "backslash \\n stays"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.expected);
    // The backslash row counts as printable, so escaped output cannot be reversed with certainty.
    EXPECT_EQ(isPrintable(c.text), c.text == c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace text
