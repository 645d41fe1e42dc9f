/*
 * Checks that bucket and key give a fixed-length, lower-case hex entry name, and that different
 * pairs do not share one.
 */
#include "events/jetstream/key_lease.h"

#include <gtest/gtest.h>

#include <string>

namespace events {
namespace {

TEST(LeaseEntryName, IsTheDigestOfBucketNulKeyInCharactersAnEntryNameAllows) {
  EXPECT_EQ(leaseEntryName("photos", "a b.jpg"),
            "7f7cec4934d79d39eed9f3be7784f5667d48df39b60ea60610edaf2f01e513ff");
  // The explicit length keeps the NUL inside the key; without it the text would end there.
  const std::string odd = leaseEntryName("b", std::string("*.>\r\n\0%+ü", 11));
  EXPECT_EQ(odd.size(), 64U);
  EXPECT_EQ(odd.find_first_not_of("0123456789abcdef"), std::string::npos) << odd;
}

TEST(LeaseEntryName, KeepsApartNamesThatJoinToTheSameText) {
  EXPECT_NE(leaseEntryName("a/b", "c"), leaseEntryName("a", "b/c"));
  EXPECT_NE(leaseEntryName("ab", "c"), leaseEntryName("a", "bc"));
}

}  // namespace
}  // namespace events
