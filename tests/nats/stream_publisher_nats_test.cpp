// The sweep's publication into a real JetStream stream: stored once, dropped as a duplicate
// within the stream's window, the key escaped as the local server escapes it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "events/jetstream/stream_publisher.h"
#include "nats_support.h"
#include "service/swept_event.h"

namespace events {
namespace {

class StreamPublication : public testing::Test {
 protected:
  // The stream of options_, with the default duplicate window (two minutes).
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so the tests may use peer_
    // without a check.
    ASSERT_TRUE(peer_);
    makeStream(*peer_, options_);
  }

  std::uint64_t storedMessages() {
    jsStreamInfo* info = nullptr;
    EXPECT_EQ(
        js_GetStreamInfo(&info, peer_->jetStream(), options_.stream.c_str(), nullptr, nullptr),
        NATS_OK);
    const std::uint64_t count = info != nullptr ? info->State.Msgs : 0;
    jsStreamInfo_Destroy(info);
    return count;
  }

  // A connection whose stream or subject is not the one made.
  std::unique_ptr<NatsConnection> astray(std::string stream, std::string subject) const {
    NatsOptions options = options_;
    options.stream = std::move(stream);
    options.subject = std::move(subject);
    return connect(options);
  }

  static EventRecord found(const std::string& key, const char* eTag) {
    store::ObjectHead head;
    head.version.eTag = eTag;
    head.size = 3;
    return sweptEventRecord("photos", key, std::nullopt, head, std::chrono::system_clock::now());
  }

  // Declared before peer_, because members are initialised in this order and connect() reads the
  // finished options.
  NatsOptions options_ = testOptions();
  std::unique_ptr<NatsConnection> peer_ = connect(options_);
};

TEST_F(StreamPublication, IsStoredOnceWithItsIdAndTheKeyEscaped) {
  // Slash, space, plus, percent and a two-byte UTF-8 letter: they become %2F, +, %2B, %25 and
  // %C3%BC, while the dot stays as it is.
  const std::string key = "dir/a b+c%\xC3\xBC.txt";
  Result<bool> first = publishEvent(*peer_, found(key, "\"e1\""));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  // The same key and entity tag give the same message id, so the server acknowledges a duplicate
  // and the result is false rather than an error.
  Result<bool> again = publishEvent(*peer_, found(key, "\"e1\""));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(*again) << "the second sweep's find was not dropped";
  EXPECT_EQ(storedMessages(), 1U);

  natsMsg* stored = nullptr;
  ASSERT_EQ(js_GetLastMsg(&stored, peer_->jetStream(), options_.stream.c_str(),
                          options_.subject.c_str(), nullptr, nullptr),
            NATS_OK);
  // Points into the stored message, so it must be read before natsMsg_Destroy() below.
  const char* id = nullptr;
  EXPECT_EQ(natsMsgHeader_Get(stored, "Nats-Msg-Id", &id), NATS_OK);
  // The id is made of bucket, escaped key and entity tag, the tag without the quotes it was given
  // with: "e1" becomes e1.
  EXPECT_STREQ(id, "photos/dir%2Fa+b%2Bc%25%C3%BC.txt e1");
  const auto document = nlohmann::json::parse(std::string(
      natsMsg_GetData(stored), static_cast<std::size_t>(natsMsg_GetDataLength(stored))));
  natsMsg_Destroy(stored);
  EXPECT_EQ(document.at("Key"), "photos/dir%2Fa+b%2Bc%25%C3%BC.txt");
  EXPECT_EQ(document.at("Records").at(0).at("s3").at("object").at("key"),
            "dir%2Fa+b%2Bc%25%C3%BC.txt");

  Result<bool> rewritten = publishEvent(*peer_, found(key, "\"e2\""));
  ASSERT_TRUE(rewritten) << rewritten.error().message;
  EXPECT_TRUE(*rewritten) << "a new version of the object is another event";
  EXPECT_EQ(storedMessages(), 2U);
}

TEST_F(StreamPublication, FailsWhenNoStreamOrAnotherStreamTakesTheSubject) {
  // The temporary connection lives until the whole statement is done, so it outlasts the
  // publication. No stream listens on this subject, so no acknowledgement can come.
  Result<bool> unheard =
      publishEvent(*astray(options_.stream, uniqueName("nowhere")), found("k", "e"));
  ASSERT_FALSE(unheard);
  EXPECT_NE(unheard.error().message.find("publishing to nowhere-"), std::string::npos)
      << unheard.error().message;
  // Here the subject does belong to a stream, but not to the one named in the options.
  Result<bool> elsewhere =
      publishEvent(*astray(uniqueName("other"), options_.subject), found("k", "e"));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(storedMessages(), 0U) << "ExpectStream refuses before the stream stores it";
}

}  // namespace
}  // namespace events
