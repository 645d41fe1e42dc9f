#include "text/query_escape.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace text
