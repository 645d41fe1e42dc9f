/*
 * Feeds JSON lines to decodeNotification and checks either the filled Notification or the exact
 * error text. Lines that must decode go through decoded(), which records a failure and hands back
 * an empty Notification; lines that must be refused call decodeNotification directly, one-off or
 * as rows of a BadLine table. Two results matter throughout: records, which keeps the first record
 * alone, and recordCount, which counts the list. The size tests build their input from the
 * decoder's own limit constants, so they sit on both sides of each bound and follow it when it
 * changes.
 */
#include "events/notification.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "text/excerpt.h"

namespace events {
namespace {

using StringMap = std::map<std::string, std::string>;

// One record in the shape the server sends.
constexpr std::string_view kServerLine =
    R"({"EventName":"s3:ObjectCreated:Put","Key":"photos/a%20b.jpg","Records":[{"eventVersion":)"
    R"("2.0","eventSource":"minio:s3","awsRegion":"","eventTime":"2024-05-01T10:00:00.000Z",)"
    R"("eventName":"s3:ObjectCreated:Put","userIdentity":{"principalId":"minioadmin"},)"
    R"("requestParameters":{"principalId":"minioadmin","region":"",)"
    R"("sourceIPAddress":"127.0.0.1"},)"
    R"("responseElements":{"x-amz-id-2":"dd9025ba","x-amz-request-id":"17C9"},)"
    R"("s3":{"s3SchemaVersion":"1.0","configurationId":"Config",)"
    R"("bucket":{"name":"photos","ownerIdentity":{"principalId":"minioadmin"},)"
    R"("arn":"arn:aws:s3:::photos"},)"
    R"("object":{"key":"a%20b.jpg","size":1048576,"eTag":"9b2cf535","contentType":"image/jpeg",)"
    R"("userMetadata":{"X-Amz-Meta-Gpg":"","content-type":"image/jpeg"},"versionId":"v1",)"
    R"("sequencer":"17C9"}},)"
    R"("source":{"host":"127.0.0.1","port":"","userAgent":"MinIO/linux-amd64"}}]})";

// EXPECT rather than ASSERT, because a gtest ASSERT needs a function returning void. After a
// failure the caller goes on with an empty Notification, so tests assert records.size() before
// indexing or use at(0), which throws on an empty list.
Notification decoded(std::string_view line) {
  Result<Notification> result = decodeNotification(line);
  // The streamed operands are evaluated just when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(result) << line << ": " << result.error().message;
  return result.value_or(Notification{});
}

// Present but empty values must survive: awsRegion is an empty string, and "region" and
// "X-Amz-Meta-Gpg" stay in their maps as entries with empty values. The object key keeps its %20,
// while the outer "EventName" and "Key" members must not disturb the decoding.
TEST(DecodeNotification, ServerRecordFillsEveryField) {
  const Notification n = decoded(kServerLine);
  ASSERT_EQ(n.records.size(), 1u);
  const EventRecord& r = n.records[0];
  EXPECT_EQ(r.eventVersion, "2.0");
  EXPECT_EQ(r.eventSource, "minio:s3");
  EXPECT_EQ(r.awsRegion, "");
  EXPECT_EQ(r.eventTime, "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(r.eventName, "s3:ObjectCreated:Put");
  EXPECT_EQ(r.userIdentity.principalId, "minioadmin");
  EXPECT_EQ(
      r.requestParameters,
      (StringMap{{"principalId", "minioadmin"}, {"region", ""}, {"sourceIPAddress", "127.0.0.1"}}));
  EXPECT_EQ(r.responseElements,
            (StringMap{{"x-amz-id-2", "dd9025ba"}, {"x-amz-request-id", "17C9"}}));
  EXPECT_EQ(r.s3.s3SchemaVersion, "1.0");
  EXPECT_EQ(r.s3.configurationId, "Config");
  EXPECT_EQ(r.s3.bucket.name, "photos");
  EXPECT_EQ(r.s3.bucket.ownerIdentity.principalId, "minioadmin");
  EXPECT_EQ(r.s3.bucket.arn, "arn:aws:s3:::photos");
  const ObjectInfo& o = r.s3.object;
  EXPECT_EQ(o.key, "a%20b.jpg");
  EXPECT_EQ(o.size, 1048576);
  EXPECT_EQ(o.eTag, "9b2cf535");
  EXPECT_EQ(o.contentType, "image/jpeg");
  EXPECT_EQ(o.userMetadata, (StringMap{{"X-Amz-Meta-Gpg", ""}, {"content-type", "image/jpeg"}}));
  EXPECT_EQ(o.versionId, "v1");
  EXPECT_EQ(o.sequencer, "17C9");
  EXPECT_EQ(r.source.host, "127.0.0.1");
  EXPECT_EQ(r.source.port, "");
  EXPECT_EQ(r.source.userAgent, "MinIO/linux-amd64");
}

// A bare null counts as a document without records, and an unknown member is skipped whatever it
// holds. In the sixth line the list first yields one record, then "records":null matches the same
// member in another case and clears both the kept record and the count.
TEST(DecodeNotification, DocumentsWithoutRecords) {
  for (const std::string_view line :
       {"null", "{}", " \t {} ", R"({"Records":null})", R"({"Records":[]})",
        R"({"Records":[{"eventName":"e"}],"records":null})", R"({"Other":[1,{"x":null}]})"}) {
    EXPECT_TRUE(decoded(line).records.empty()) << line;
    EXPECT_EQ(decoded(line).recordCount, 0u) << line;
  }
}

// Only the first record is kept; the others are counted (and checked, see the errors below).
TEST(DecodeNotification, TwoRecordsKeepTheFirst) {
  const Notification n = decoded(
      R"({"Records":[{"s3":{"object":{"key":"first"}}},{"s3":{"object":{"key":"second"}}}]})");
  // The count covers the whole list while the vector stops at one, so code that needs the number
  // of events must read recordCount, not records.size().
  EXPECT_EQ(n.recordCount, 2u);
  ASSERT_EQ(n.records.size(), 1u);
  EXPECT_EQ(n.records[0].s3.object.key, "first");
}

// The second list replaces the count but not the kept record: the count goes from 2 to 1, while
// records[0] keeps eventName "a" from the first list and gains eventVersion "2" from the second.
TEST(DecodeNotification, ALaterRecordListDecodesOntoTheFirstRecord) {
  const Notification n =
      decoded(R"({"Records":[{"eventName":"a"},{}],"records":[{"eventVersion":"2"}]})");
  EXPECT_EQ(n.recordCount, 1u);
  ASSERT_EQ(n.records.size(), 1u);
  EXPECT_EQ(n.records[0].eventName, "a");
  EXPECT_EQ(n.records[0].eventVersion, "2");
}

// The first line leaves members out and the second sets them to null, bucket as a whole included;
// both must give the same result, with size 0 and empty strings and maps.
TEST(DecodeNotification, MissingOrNullMembersLeaveFieldsEmpty) {
  for (
      const std::string_view line :
      {R"({"Records":[{"s3":{"object":{"key":"k"}}}]})",
       R"({"Records":[{"s3":{"bucket":null,"object":{"key":"k","size":null,"userMetadata":null,"eTag":null}}}]})"}) {
    const Notification n = decoded(line);
    ASSERT_EQ(n.records.size(), 1u);
    const ObjectInfo& o = n.records[0].s3.object;
    EXPECT_EQ(o.key, "k");
    EXPECT_EQ(o.size, 0);
    EXPECT_TRUE(o.userMetadata.empty());
    EXPECT_EQ(o.eTag, "");
    EXPECT_EQ(n.records[0].s3.bucket.name, "");
  }
}

// Case is ignored at each depth tried here: the list, the record's members, those of the bucket
// and those of the object.
TEST(DecodeNotification, MemberNamesMatchInAnyCase) {
  const Notification n =
      decoded(R"({"RECORDS":[{"S3":{"Bucket":{"NAME":"b"},"OBJECT":{"Key":"k","SIZE":7,)"
              R"("usermetadata":{"x-amz-meta-gpg":"1"}}},"EVENTNAME":"e"}]})");
  ASSERT_EQ(n.records.size(), 1u);
  const EventRecord& r = n.records[0];
  EXPECT_EQ(r.eventName, "e");
  EXPECT_EQ(r.s3.bucket.name, "b");
  EXPECT_EQ(r.s3.object.key, "k");
  EXPECT_EQ(r.s3.object.size, 7);
  // Map keys are data, not member names: they keep their case.
  EXPECT_EQ(r.s3.object.userMetadata, (StringMap{{"x-amz-meta-gpg", "1"}}));
}

// Null means different things by type when a member comes twice. It empties a map
// (requestParameters) but leaves a number alone (size stays 5). The second userMetadata merges
// into the first: "m" keeps "1", and the null for "n" turns its "2" into an empty string. The
// bucket appears just in the second "S3", yet ends up beside the object begun in the first.
TEST(DecodeNotification, LaterMembersDecodeOntoEarlierOnes) {
  const Notification n = decoded(
      R"({"Records":[{"requestParameters":{"p":"1"},"RequestParameters":null,)"
      R"("s3":{"object":{"key":"a","size":5,"userMetadata":{"m":"1","n":"2"}}},)"
      R"("S3":{"bucket":{"name":"b"},"object":{"Key":"c","size":null,"userMetadata":{"n":null}}}}]})");
  ASSERT_EQ(n.records.size(), 1u);
  EXPECT_TRUE(n.records[0].requestParameters.empty());
  const S3Entity& s3 = n.records[0].s3;
  EXPECT_EQ(s3.bucket.name, "b");
  EXPECT_EQ(s3.object.key, "c");
  EXPECT_EQ(s3.object.size, 5);
  EXPECT_EQ(s3.object.userMetadata, (StringMap{{"m", "1"}, {"n", ""}}));
}

// Spellings that differ in case share one field, so it takes "a", then "b", then "c" in document
// order.
TEST(DecodeNotification, TheLastOfRepeatedNamesWins) {
  const Notification n =
      decoded(R"({"Records":[{"s3":{"object":{"key":"a","KEY":"b","key":"c"}}}]})");
  ASSERT_EQ(n.records.size(), 1u);
  EXPECT_EQ(n.records[0].s3.object.key, "c");
}

// A kept map holds up to kMaxNotificationMapEntries entries; a record only checked has no bound.
TEST(DecodeNotification, KeptMapsAreBounded) {
  // Builds a record whose map has the given number of entries. The names count up from 0 so that
  // none repeats, since a repeated name would land on an existing entry and leave the map smaller
  // than asked. Two entries give "0":"v","1":"v".
  const auto metadata = [](std::size_t entries) {
    std::string members;
    for (std::size_t i = 0; i < entries; ++i) {
      members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":\"v\"";
    }
    return R"({"s3":{"object":{"userMetadata":{)" + members + "}}}}";
  };
  // The bound is inclusive: exactly limit entries decode, and one more fails with a path that
  // names the map, not the entry. The same oversized map in the second record passes, because that
  // record is checked without being stored.
  const std::size_t limit = kMaxNotificationMapEntries;
  EXPECT_EQ(decoded("{\"Records\":[" + metadata(limit) + "]}")
                .records.at(0)
                .s3.object.userMetadata.size(),
            limit);
  EXPECT_EQ(decoded("{\"Records\":[{}," + metadata(limit + 1) + "]}").recordCount, 2u);
  const Result<Notification> tooMany =
      decodeNotification("{\"Records\":[" + metadata(limit + 1) + "]}");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message,
            "cannot decode notification: Records[0].s3.object.userMetadata: more than " +
                std::to_string(limit) + " entries");
}

// The kept record holds up to kMaxNotificationRecordText bytes of text; a record only checked has
// no such bound.
TEST(DecodeNotification, KeptTextIsBounded) {
  const std::size_t limit = kMaxNotificationRecordText;
  // The text that counts is the key, the metadata value and the one-byte metadata name "n"; member
  // names such as "userMetadata" do not count. So record(1000, limit - 1001) holds 1000 + 1 +
  // limit - 1001 = limit bytes and still decodes.
  const auto record = [](std::size_t keyBytes, std::size_t noteBytes) {
    return R"({"s3":{"object":{"key":")" + std::string(keyBytes, 'k') +
           R"(","userMetadata":{"n":")" + std::string(noteBytes, 'v') + R"("}}}})";
  };
  EXPECT_EQ(decoded("{\"Records\":[" + record(1000, limit - 1001) + "]}")
                .records.at(0)
                .s3.object.userMetadata.at("n")
                .size(),
            limit - 1001);
  EXPECT_EQ(decoded("{\"Records\":[{}," + record(limit, limit) + "]}").recordCount, 2u);
  for (const auto& [line, path] : {std::pair{"{\"Records\":[" + record(1000, limit - 1000) + "]}",
                                             std::string("Records[0].s3.object.userMetadata")},
                                   std::pair{"{\"Records\":[" + record(limit + 1, 0) + "]}",
                                             std::string("Records[0].s3.object.key")}}) {
    // The first line holds 1000 + 1 + limit - 1000 = limit + 1 bytes, and the map is blamed
    // because its entry crosses the bound. In the second the key alone is a byte too long, so the
    // path ends at the key.
    const Result<Notification> tooMuch = decodeNotification(line);
    ASSERT_FALSE(tooMuch);
    EXPECT_EQ(tooMuch.error().message, "cannot decode notification: " + path +
                                           ": the first record holds more than " +
                                           std::to_string(limit) + " bytes of text");
  }
}

TEST(DecodeNotification, KeysKeptAsDeliveredAndJsonEscapesDecoded) {
  const Notification n =
      decoded(R"({"Records":[{"s3":{"object":{"key":"dir/a%20b+\u003cc\u003e\u0026.txt",)"
              R"("userMetadata":{"X-Amz-Meta-Note":"caf\u00e9 \"q\""}}}}]})");
  ASSERT_EQ(n.records.size(), 1u);
  EXPECT_EQ(n.records[0].s3.object.key, "dir/a%20b+<c>&.txt");
  EXPECT_EQ(n.records[0].s3.object.userMetadata.at("X-Amz-Meta-Note"), "caf\xC3\xA9 \"q\"");
}

// Both ends of the range must come through exactly. A detour through double would lose them, as it
// has 53 bits of precision; one above the maximum is the SizeTooLarge row below.
TEST(DecodeNotification, SizeCoversTheSigned64BitRange) {
  EXPECT_EQ(decoded(R"({"Records":[{"s3":{"object":{"size":9223372036854775807}}}]})")
                .records.at(0)
                .s3.object.size,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decoded(R"({"Records":[{"s3":{"object":{"size":-9223372036854775808}}}]})")
                .records.at(0)
                .s3.object.size,
            std::numeric_limits<std::int64_t>::min());
}

// One row of the error table. gtest builds the test's name from the name field, so it must be
// unique and made of letters, digits or underscores.
struct BadLine {
  std::string name;  // of the test case
  std::string line;
  std::string error;  // the message after "cannot decode notification: "; empty: parser's text
};

class DecodeNotificationErrors : public testing::TestWithParam<BadLine> {};

TEST_P(DecodeNotificationErrors, AreReported) {
  const Result<Notification> result = decodeNotification(GetParam().line);
  ASSERT_FALSE(result) << GetParam().line;
  const std::string prefix = "cannot decode notification: ";
  const std::string& message = result.error().message;
  // Stops the test here on a wrong prefix, so that the substr below starts inside the message.
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  // Rows with an empty error leave the parser's exact wording and position open. They require just
  // that it reports a parse error and that its exception tag has been stripped.
  if (GetParam().error.empty()) {
    EXPECT_TRUE(message.find("parse error") != std::string::npos) << message;
    EXPECT_TRUE(message.find("json.exception") == std::string::npos) << message;
  } else {
    EXPECT_EQ(message.substr(prefix.size()), GetParam().error);
  }
}

// Expected for input that is empty or all blanks. An object left open gets the parser's own text
// instead, as the "Unclosed" row shows.
const char* const kEndOfInput = "unexpected end of JSON input";

// `levels` arrays nested inside an unknown member.
std::string nested(std::size_t levels) {
  // The surrounding object is a level too, so the document is levels + 1 deep: nested(2) gives
  // {"other":[[]]}, three levels.
  return R"({"other":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Puts one member into the first record's object, so the error paths of these rows start with
// Records[0].s3.object.
std::string objectWith(const std::string& member) {
  return R"({"Records":[{"s3":{"object":{)" + member + "}}}]}";
}

// Wrong types are reported with the path to the value, and numbers are quoted as parsed: 1e3 reads
// as a floating-point 1000.0 and is refused although it is whole. The rows for the second and
// third records show that records not kept are still type-checked. The nesting bound also covers
// unknown members, and the row with 90000 arrays must give the same short message as the one a
// single level too deep.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeNotificationErrors,
    testing::Values(
        BadLine{"Empty", "", kEndOfInput}, BadLine{"Blanks", "   ", kEndOfInput},
        BadLine{"BlanksTabCr", " \t\r", kEndOfInput}, BadLine{"Unclosed", "{", ""},
        BadLine{"TextAfterObject", "{} x", ""}, BadLine{"TwoObjects", "{}{}", ""},
        BadLine{"ByteOrderMark", "\xEF\xBB\xBF{}", ""},
        BadLine{"KeyNotUtf8", R"({"Records":[{"s3":{"object":{"key":"\xff"}}}]})", ""},
        BadLine{"TopArray", "[]", "expected an object, got array"},
        BadLine{"TopString", R"("text")", "expected an object, got string"},
        BadLine{"TopNumber", "12", "expected an object, got number 12"},
        BadLine{"RecordsObject", R"({"Records":{}})", "Records: expected an array, got object"},
        BadLine{"RecordNumber", R"({"Records":[5]})",
                "Records[0]: expected an object, got number 5"},
        BadLine{"S3Array", R"({"Records":[{"s3":[]}]})",
                "Records[0].s3: expected an object, got array"},
        BadLine{"SizeString", objectWith(R"("size":"12")"),
                "Records[0].s3.object.size: expected a 64-bit integer, got string"},
        BadLine{"SizeFraction", objectWith(R"("size":1.5)"),
                "Records[0].s3.object.size: expected a 64-bit integer, got number 1.5"},
        BadLine{"SizeExponent", objectWith(R"("size":1e3)"),
                "Records[0].s3.object.size: expected a 64-bit integer, got number 1000.0"},
        BadLine{"SizeTooLarge", objectWith(R"("size":9223372036854775808)"),
                "Records[0].s3.object.size: expected a 64-bit integer, got number "
                "9223372036854775808"},
        BadLine{"KeyNumber", objectWith(R"("key":5)"),
                "Records[0].s3.object.key: expected a string, got number 5"},
        BadLine{"KeyBoolean", objectWith(R"("key":true)"),
                "Records[0].s3.object.key: expected a string, got boolean"},
        BadLine{"MetadataArray", objectWith(R"("userMetadata":[])"),
                "Records[0].s3.object.userMetadata: expected an object, got array"},
        BadLine{"MetadataNumberValue", objectWith(R"("userMetadata":{"a":1})"),
                "Records[0].s3.object.userMetadata.a: expected a string, got number 1"},
        BadLine{"SecondRecordsEventName",
                R"({"Records":[{"s3":{"object":{"key":"first"}}},{"eventName":{}}]})",
                "Records[1].eventName: expected a string, got object"},
        BadLine{"ThirdRecordsSize", R"({"Records":[{},{},{"s3":{"object":{"size":"1"}}}]})",
                "Records[2].s3.object.size: expected a 64-bit integer, got string"},
        // A syntax error anywhere wins over a wrong type before it.
        BadLine{"SyntaxErrorAfterWrongType", R"({"Records":[5],"x":})", ""},
        BadLine{"NestedPastTheLimit", nested(kMaxNotificationDepth),
                "nesting deeper than " + std::to_string(kMaxNotificationDepth) + " levels"},
        BadLine{"NestedFarPastTheLimit",
                R"({"a":)" + std::string(90000, '[') + std::string(90000, ']') + R"(,"b":0})",
                "nesting deeper than " + std::to_string(kMaxNotificationDepth) + " levels"}),
    [](const auto& info) { return info.param.name; });

// A string, number or run of blanks may take kMaxNotificationToken bytes: the parser holds what it
// reads of one twice, and copies it into an error's message several times more.
TEST(DecodeNotification, TokensAndBlankRunsAreBounded) {
  const std::size_t limit = kMaxNotificationToken;
  // The colon counts along with the string: 1 + 2 quotes + limit - 3 letters = limit bytes, the
  // longest that passes.
  const std::string unknown = "\"" + std::string(limit - 3, 'u') + "\"";  // with ":" before it
  EXPECT_EQ(decoded(R"({"other":)" + unknown + "}").recordCount, 0u);
  const std::string tooLong =
      "cannot decode notification: a string, number or run of blanks "
      "longer than " +
      std::to_string(limit) + " bytes";
  // The number row is over by one byte, its colon and limit digits making limit + 1. The last line
  // also ends in a raw control character, which is a syntax error, but the length must be reported
  // before the parser gets that far.
  for (const std::string& line :
       {R"({"other":")" + std::string(limit, 'u') + R"("})",
        R"({"other":)" + std::string(limit, '1') + "}", "{" + std::string(limit + 1, ' ') + "}",
        R"({")" + std::string(limit, 'k') + R"(":1})",
        R"({"other":")" + std::string(4 * 1024 * 1024 - 20, 'u') + "\x01\"}"}) {
    const Result<Notification> refused = decodeNotification(line);
    ASSERT_FALSE(refused) << line.substr(0, 20);
    EXPECT_EQ(refused.error().message, tooLong) << line.substr(0, 20);
  }
}

// Text from the line in an error's message is cut to a few hundred bytes, saying how much was
// left out: the parser's last read text (here a quote, the string read and "<U+0001>") and a map
// key in a path.
TEST(DecodeNotification, TextFromTheLineIsCutInErrors) {
  // Has to stay below kMaxNotificationToken, or these lines would be refused for their length and
  // never reach the messages under test.
  const std::string bad(300000, 'b');
  // The 9 is the opening quote plus the eight characters of "<U+0001>", so 300009 bytes are cut to
  // kExcerptBytes and the rest is counted. The map key in the last case appears without either,
  // hence plain bad.size().
  const struct {
    std::string line;
    std::string start;
    std::string end;
  } cases[] = {
      {R"({"other":")" + bad + "\x01\"}",
       "cannot decode notification: parse error at line 1, column ",
       "bbbb... (" + std::to_string(bad.size() + 9 - text::kExcerptBytes) + " more bytes)'"},
      {R"({")" + bad + "\x01\":1}", "cannot decode notification: parse error at line 1, column ",
       "bbbb... (" + std::to_string(bad.size() + 9 - text::kExcerptBytes) +
           " more bytes)'; expected string literal"},
      {R"({"Records":[{"s3":{"object":{"userMetadata":{")" + bad + R"(":1}}}}]})",
       "cannot decode notification: Records[0].s3.object.userMetadata.bbbb",
       "bbbb... (" + std::to_string(bad.size() - text::kExcerptBytes) +
           " more bytes): expected a string, got number 1"},
  };
  for (const auto& c : cases) {
    const Result<Notification> refused = decodeNotification(c.line);
    ASSERT_FALSE(refused);
    const std::string& message = refused.error().message;
    EXPECT_LT(message.size(), 1024u) << message.substr(0, 200);
    EXPECT_TRUE(message.starts_with(c.start)) << message.substr(0, 200);
    EXPECT_TRUE(message.ends_with(c.end)) << message.substr(message.size() - 200);
  }
}

// The deepest document allowed: kMaxNotificationDepth - 1 arrays and the object around them. One
// more array is the NestedPastTheLimit row.
TEST(DecodeNotification, NestingUpToTheLimitDecodes) {
  EXPECT_EQ(decoded(nested(kMaxNotificationDepth - 1)).recordCount, 0u);
}

}  // namespace
}  // namespace events
