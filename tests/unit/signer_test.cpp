#include "store/signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace store {
namespace {

using namespace std::chrono;
using Query = std::vector<std::pair<std::string, std::string>>;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), kEmptyPayloadHash);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
}

TEST(Sha256, IncrementalEqualsOneShotAndStartsOverAfterFinish) {
  const std::string text(100000, 'x');
  Sha256 hash;
  for (std::size_t at = 0; at < text.size(); at += 4099) {
    hash.update(std::string_view(text).substr(at, 4099));
  }
  EXPECT_EQ(hash.finishHex(), sha256Hex(text));
  EXPECT_EQ(hash.finishHex(), kEmptyPayloadHash);
  hash.update("abc");
  EXPECT_EQ(hash.finishHex(), sha256Hex("abc"));
}

TEST(Sha256, MovedHashKeepsItsInput) {
  Sha256 first;
  first.update("ab");
  Sha256 second(std::move(first));
  second.update("c");
  first = std::move(second);
  EXPECT_EQ(first.finishHex(), sha256Hex("abc"));
}

TEST(AmzDate, FormatsUtcSecondsDroppingFractions) {
  const auto may24 = sys_days{2013y / May / 24};
  EXPECT_EQ(amzDate(may24), "20130524T000000Z");
  const auto leapDay = sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(amzDate(leapDay), "20240229T235959Z");
  EXPECT_EQ(amzDate(sys_days{2031y / January / 2} + 3h + 4min + 5s), "20310102T030405Z");
}

TEST(CanonicalQuery, EncodesSortsAndJoins) {
  struct Case {
    Query parameters;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"location", ""}}, "location="},
      {{{"events", "s3:ObjectCreated:*"}, {"prefix", ""}, {"suffix", ""}},
       "events=s3%3AObjectCreated%3A%2A&prefix=&suffix="},
      {{{"uploadId", "a/b+c=d&e f"}, {"partNumber", "10"}},
       "partNumber=10&uploadId=a%2Fb%2Bc%3Dd%26e%20f"},
      {{{"k", "b"}, {"k", "a"}, {"K", "z"}}, "K=z&k=a&k=b"},
      {{{"unreserved", "AZaz09-_.~"}, {"utf8", "\xc3\xa9"}}, "unreserved=AZaz09-_.~&utf8=%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalQuery(c.parameters), c.expected);
  }
}

// Published S3 examples, all signed at 20130524T000000Z in us-east-1.
TEST(SignRequest, MatchesPublishedVectors) {
  struct Vector {
    std::string method;
    std::string path;
    std::string query;
    Headers extraHeaders;
    std::string payloadHash;
    std::string signedHeaders;
    std::string signature;
  };
  const std::string emptyHash(kEmptyPayloadHash);
  const Vector vectors[] = {
      {"GET",
       "/test.txt",
       "",
       {{"Range", "bytes=0-9"}},
       emptyHash,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT",
       "/test%24file.text",
       "",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       sha256Hex("Welcome to Amazon S3."),
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET",
       "/",
       canonicalQuery({{"lifecycle", ""}}),
       {},
       emptyHash,
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET",
       "/",
       canonicalQuery({{"prefix", "J"}, {"max-keys", "2"}}),
       {},
       emptyHash,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  const Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.method + " " + v.path + "?" + v.query);
    Headers headers{{"Host", "examplebucket.s3.amazonaws.com"}};
    headers.insert(headers.end(), v.extraHeaders.begin(), v.extraHeaders.end());
    signRequest(credentials,
                {v.method, v.path, v.query, v.payloadHash, "us-east-1", "20130524T000000Z"},
                headers);
    ASSERT_EQ(headers.size(), v.extraHeaders.size() + 4);
    EXPECT_EQ(headers.back().name, "Authorization");
    EXPECT_EQ(headers.back().value,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request,SignedHeaders=" +
                  v.signedHeaders + ",Signature=" + v.signature);
  }
}

TEST(SignRequest, AppendsDateAndPayloadHeadersBeforeAuthorization) {
  Headers headers{{"host", "127.0.0.1:9000"}};
  signRequest({"AK", "SK"}, {"GET", "/", "", kEmptyPayloadHash, "us-east-1", "20130524T000000Z"},
              headers);
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[1].name, "x-amz-date");
  EXPECT_EQ(headers[1].value, "20130524T000000Z");
  EXPECT_EQ(headers[2].name, "x-amz-content-sha256");
  EXPECT_EQ(headers[2].value, kEmptyPayloadHash);
  EXPECT_EQ(headers[3].name, "Authorization");
}

// Expected value computed independently from the published algorithm: another region, an encoded
// path and query, mixed-case names, blanks to trim and collapse, and a repeated header.
TEST(SignRequest, NormalisesHeadersAndSignsRegionPathAndQuery) {
  Headers headers{{"host", "127.0.0.1:9000"},
                  {"X-Amz-Meta-Note", " \ta   b\t c  "},
                  {"x-amz-meta-dup", "1"},
                  {"Content-Type", "  application/octet-stream  "},
                  {"X-Amz-Meta-Dup", "2"}};
  const std::string query = canonicalQuery({{"uploadId", "x/y z"}, {"partNumber", "2"}});
  ASSERT_EQ(query, "partNumber=2&uploadId=x%2Fy%20z");
  signRequest({"AKIDHANDCHECK", "secret/with+chars"},
              {"PUT", "/my-bucket/a%20b.txt", query, sha256Hex("hello"), "eu-central-1",
               "20240229T235959Z"},
              headers);
  EXPECT_EQ(headers.back().value,
            "AWS4-HMAC-SHA256 Credential=AKIDHANDCHECK/20240229/eu-central-1/s3/aws4_request,"
            "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-dup;"
            "x-amz-meta-note,"
            "Signature=0c430adafab726603de2edf6b5d2d0bf187d8539a5f50552e132e6372b99288c");
}

}  // namespace
}  // namespace store
