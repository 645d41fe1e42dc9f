// The event a sweep publishes: a HEAD's user metadata in an event's form, the record built from a
// HEAD, the document in the queue targets' form and its message id.
#include "service/swept_event.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "events/jetstream/queued_event.h"
#include "events/jetstream/stream_publisher.h"

namespace {

using nlohmann::json;

store::ObjectHead headOf(std::uint64_t size) {
  store::ObjectHead head;
  head.version = {"\"9b2cf535f27731c974343645a3985328\"", "Wed, 30 Dec 2026 08:40:12 GMT"};
  head.size = size;
  head.contentType = "text/plain";
  head.userMetadata = {{"x-amz-meta-owner", "ana"}};
  return head;
}

const std::chrono::system_clock::time_point kNoon =
    std::chrono::sys_days{std::chrono::year(2026) / 12 / 30} + std::chrono::hours(12);

TEST(SweptEvent, IsTheQueueTargetsDocumentOfAPutWithTheKeyEscaped) {
  const std::string key = "dir/a b+c%d\xC3\xBC.txt";
  const events::EventRecord record =
      sweptEventRecord("photos", key, std::nullopt, headOf(42), kNoon);
  const json document = json::parse(events::queuedEventDocument(record));

  EXPECT_EQ(document.at("EventName"), "s3:ObjectCreated:Put");
  EXPECT_EQ(document.at("Key"), "photos/dir%2Fa+b%2Bc%25d%C3%BC.txt");
  ASSERT_EQ(document.at("Records").size(), 1U);
  const json& sent = document.at("Records").at(0);
  EXPECT_EQ(sent.at("eventName"), "s3:ObjectCreated:Put");
  EXPECT_EQ(sent.at("eventTime"), "2026-12-30T12:00:00Z");
  EXPECT_EQ(sent.at("s3").at("bucket").at("name"), "photos");
  EXPECT_EQ(sent.at("s3").at("bucket").at("arn"), "arn:aws:s3:::photos");
  const json& object = sent.at("s3").at("object");
  EXPECT_EQ(object.at("key"), "dir%2Fa+b%2Bc%25d%C3%BC.txt");
  EXPECT_EQ(object.at("size"), 42);
  EXPECT_EQ(object.at("eTag"), "9b2cf535f27731c974343645a3985328");
  EXPECT_EQ(object.at("contentType"), "text/plain");
  EXPECT_EQ(object.at("userMetadata"),
            (json{{"X-Amz-Meta-Owner", "ana"}, {"content-type", "text/plain"}}));
  EXPECT_FALSE(object.contains("versionId"));
}

TEST(SweptEvent, DecodesAsTheListenStreamsRecordDoesAndNamesItsVersion) {
  const events::EventRecord record =
      sweptEventRecord("photos", "a.jpg", std::string("v-1"), headOf(7), kNoon);
  Result<events::Notification> decoded =
      events::decodeNotification(events::queuedEventDocument(record));
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->records.size(), 1U);
  const events::ObjectInfo& object = decoded->records.front().s3.object;
  EXPECT_EQ(object.key, "a.jpg");
  EXPECT_EQ(object.size, 7);
  EXPECT_EQ(object.versionId, "v-1");
  EXPECT_EQ(object.userMetadata.at("X-Amz-Meta-Owner"), "ana");
}

TEST(SweptEvent, MetadataThatIsNoUtf8StillGivesADocument) {
  store::ObjectHead head = headOf(1);
  head.userMetadata = {{"x-amz-meta-note", "caf\xE9"}};
  const std::string document =
      events::queuedEventDocument(sweptEventRecord("b", "k", std::nullopt, head, kNoon));
  EXPECT_EQ(json::parse(document)["Records"][0]["s3"]["object"]["userMetadata"]["X-Amz-Meta-Note"],
            "caf\xEF\xBF\xBD");
}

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

TEST(ObjectMessageId, NamesBucketKeyETagAndVersionInPrintableParts) {
  EXPECT_EQ(events::objectMessageId("photos", "a b/c.jpg", "9b2c", ""), "photos/a+b%2Fc.jpg 9b2c");
  EXPECT_EQ(events::objectMessageId("photos", "k", "9b2c-2", "v 1"), "photos/k 9b2c-2 v+1");
  EXPECT_EQ(events::objectMessageId("b", "line\r\nNats-Msg-Id: x", "e", ""),
            "b/line%0D%0ANats-Msg-Id%3A+x e");
  EXPECT_NE(events::objectMessageId("b", "k", "e1", ""),
            events::objectMessageId("b", "k", "e2", ""));
}

}  // namespace
