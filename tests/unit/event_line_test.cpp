#include "move/event_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
    EXPECT_EQ(formatMap(c.map, "user_meta: "), "user_meta: " + c.expected);
  }
}

TEST(EventLine, NamesBucketKeySizeAndUserMetadata) {
  EXPECT_EQ(eventLine("photos", "a b/c.jpg", 1024, {{"content-type", "image/jpeg"}}),
            "bucket: photos name: a b/c.jpg size: 1024 user_meta: map[content-type:image/jpeg]");
  EXPECT_EQ(eventLine("b", "", 0, {}), "bucket: b name:  size: 0 user_meta: map[]");
}

}  // namespace
