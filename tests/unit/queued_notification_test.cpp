/*
 * Feeds decodeQueuedNotification JSON documents built around an escaped object key and looks at
 * the decoded records. Keys must come back unescaped while metadata keeps its escapes, and a key
 * that cannot be unescaped to UTF-8 must fail the whole document with an error naming it.
 */
#include "events/jetstream/queued_notification.h"

#include <gtest/gtest.h>

#include <string>

namespace events {
namespace {

// A document as the local server's NATS target publishes it, with `key` (escaped) in both places.
std::string document(const std::string& key) {
  // The key goes into the JSON text as it is, so it must not contain a quote or a backslash. The
  // metadata value holds both "+" and "%20" so that unescaping it by mistake would show.
  return R"({"EventName":"s3:ObjectCreated:Put","Key":"photos/)" + key +
         R"(","Records":[{"eventName":"s3:ObjectCreated:Put","s3":{"bucket":{"name":"photos"},)"
         R"("object":{"key":")" +
         key + R"(","size":5,"userMetadata":{"X-Amz-Meta-Note":"a+b%20"}}}}]})";
}

TEST(DecodeQueuedNotification, TheKeyIsUnescapedAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"with+blanks+here", "with blanks here"},
      {"one%2Bplus", "one+plus"},
      {"50%25+off", "50% off"},
      {"dir%2Fsub%2Ffile.bin", "dir/sub/file.bin"},
      {"%C3%A9t%C3%A9+%E2%82%AC", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& [escaped, raw] : cases) {
    SCOPED_TRACE(escaped);
    const Result<Notification> decoded = decodeQueuedNotification(document(escaped));
    ASSERT_TRUE(decoded) << decoded.error().message;
    // Checked with ASSERT because front() on an empty vector is undefined.
    ASSERT_EQ(decoded->records.size(), 1U);
    const ObjectInfo& object = decoded->records.front().s3.object;
    EXPECT_EQ(object.key, raw);
    EXPECT_EQ(decoded->records.front().s3.bucket.name, "photos");
    EXPECT_EQ(object.userMetadata.at("X-Amz-Meta-Note"), "a+b%20");  // metadata stays as sent
  }
}

TEST(DecodeQueuedNotification, BadEscapesAndBadDocumentsAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"50%", "the object key \"50%\" is not query-escaped UTF-8"},
      {"a%2", "the object key \"a%2\" is not query-escaped UTF-8"},
      {"%ZZ", "the object key \"%ZZ\" is not query-escaped UTF-8"},
      {"%FF%FE", "the object key \"%FF%FE\" is not query-escaped UTF-8"},
  };
  // "%FF%FE" is well-formed escaping, but its bytes are not UTF-8, so it gets the same message as
  // a broken escape.
  for (const auto& [escaped, message] : cases) {
    const Result<Notification> decoded = decodeQueuedNotification(document(escaped));
    ASSERT_FALSE(decoded) << escaped;
    EXPECT_EQ(decoded.error().message, message);
  }
  EXPECT_FALSE(decodeQueuedNotification("not json"));
  EXPECT_FALSE(decodeQueuedNotification(""));
}

TEST(DecodeQueuedNotification, NoRecordsIsNoObject) {
  // An empty list decodes successfully, so success alone does not promise a first record.
  const Result<Notification> decoded = decodeQueuedNotification(R"({"Records":[]})");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->records.empty());
}

}  // namespace
}  // namespace events
