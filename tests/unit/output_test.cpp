#include "output.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatMap, PrintsEntriesInAscendingByteOrder) {
  const struct {
    std::map<std::string, std::string> map;
    std::string expected;
  } cases[] = {
      {{}, "map[]"},
      {{{"a", "1"}}, "map[a:1]"},
      {{{"b", "2"}, {"a", "1"}}, "map[a:1 b:2]"},
      {{{"content-type", "text/plain"}, {"X-Amz-Meta-Gpg", ""}},
       "map[X-Amz-Meta-Gpg: content-type:text/plain]"},
      {{{"k", "a b:c"}}, "map[k:a b:c]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMap(c.map), c.expected);
  }
}

}  // namespace
