#include "settings/transfers_setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  std::string value;
  std::optional<unsigned> expected;  // nullopt: refused
};

TEST(ParseTransfersSetting, WholeNumbersFromOneToTheMost) {
  const Case cases[] = {
      {"", 1},
      {"1", 1},
      {"2", 2},
      {"8", 8},
      {"32", 32},
      {"08", 8},
      {"0", {}},
      {"33", {}},
      {"-1", {}},
      {"+2", {}},
      {" 2", {}},
      {"2 ", {}},
      {"2x", {}},
      {"1e1", {}},
      {"2.0", {}},
      {"0x10", {}},
      {"one", {}},
      {"\xef\xbc\x92", {}},
      {"4294967297", {}},  // wraps to 1 in 32 bits
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TARGET_TRANSFERS=\"" + c.value + "\"");
    const Result<unsigned> parsed = parseTransfersSetting(c.value);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message,
                "TARGET_TRANSFERS: \"" + c.value + "\" is not a whole number from 1 to 32");
    }
  }
}

}  // namespace
