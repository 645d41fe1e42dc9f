#include "service/sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(EventMetadata, HasTheFormOfAnEventsUserMetadata) {
  store::ObjectHead head;
  head.contentType = "text/csv";
  head.userMetadata = {{"x-amz-meta-gpg", "true"},
                       {"x-amz-meta-multi-word-name", "Some Value"},
                       {"x-amz-meta-MiXeD", "v"},
                       {"x-amz-meta-", "empty name"}};
  const std::map<std::string, std::string> expected = {
      {"X-Amz-Meta-Gpg", "true"},  // the encrypted mark as an event carries it
      {"X-Amz-Meta-Multi-Word-Name", "Some Value"},
      {"X-Amz-Meta-Mixed", "v"},
      {"X-Amz-Meta-", "empty name"},
      {"content-type", "text/csv"},
  };
  EXPECT_EQ(eventMetadata(head), expected);

  head.contentType.reset();
  head.userMetadata.clear();
  EXPECT_TRUE(eventMetadata(head).empty());  // printed as map[]
}

}  // namespace
