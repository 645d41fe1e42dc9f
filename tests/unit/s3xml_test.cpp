/*
 * Checks the translation between S3's XML documents and plain values: request bodies for
 * completing an upload and creating a bucket, and parsers for upload ids, bucket names and
 * locations, object and version pages, and versioning status. Each parser gets a whole body and
 * returns a Result, so a body with the wrong root element is an error and not an empty value. The
 * page parsers also return the token or markers from which the next request goes on, and decode
 * keys according to the answer's EncodingType. The tests share no state; listing builds the object
 * pages.
 */
#include "store/s3xml.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

namespace store {
namespace {

TEST(ParseUploadId, ReadsTheIdOfAnInitiateAnswer) {
  // The id arrives as "2~Xy&amp;z" and must come out with a plain "&". The default namespace on
  // the root does not get in the way of finding UploadId.
  const Result<std::string> id = parseUploadId(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Bucket>b</Bucket><Key>a/b.gpg</Key><UploadId>2~Xy&amp;z</UploadId>"
      "</InitiateMultipartUploadResult>");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "2~Xy&z");
}

TEST(ParseUploadId, RejectsAnswersWithoutAnId) {
  // The last body does hold an id, but its root element is never closed: a truncated answer is
  // refused as a whole, and an empty UploadId counts as none.
  const std::string bodies[] = {
      "",
      "not xml",
      "<Error><Code>InternalError</Code></Error>",
      "<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>",
      "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>",
      "<InitiateMultipartUploadResult><UploadId>x</UploadId>",
  };
  for (const std::string& body : bodies) {
    const Result<std::string> id = parseUploadId(body);
    // Has to end the test when there is a value, because error() may be read only on a failed
    // Result.
    ASSERT_FALSE(id) << body;
    EXPECT_FALSE(id.error().message.empty());
  }
}

TEST(CompleteMultipartBody, ListsPartsInOrderWithEscapedEtags) {
  // The double quotes are part of an ETag and are sent along, escaped like the other markup
  // characters. Parts appear in the order given, here already ascending by number.
  EXPECT_EQ(completeMultipartBody({{1, "\"a1\""}, {2, "\"b&<2>\""}}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;a1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;b&amp;&lt;2&gt;&quot;</ETag></Part>"
            "</CompleteMultipartUpload>");
}

TEST(CompleteMultipartBody, EtagsSurviveAnXmlReader) {
  // Instead of comparing escapes, this reads the body back with pugixml, so any correct escaping
  // of the quotes, the apostrophe and the ampersand would pass. 10000 is the highest part number
  // S3 allows.
  const std::string etag = "\"9b2cf535f27731c974343645a3985328-2'&\"";
  const std::string body = completeMultipartBody({{10000, etag}});
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(body.c_str()));
  const pugi::xml_node part = document.child("CompleteMultipartUpload").child("Part");
  EXPECT_STREQ(part.child_value("PartNumber"), "10000");
  EXPECT_EQ(part.child_value("ETag"), etag);
}

TEST(CreateBucketBody, NamesTheRegion) {
  EXPECT_EQ(createBucketBody("eu-west-1"),
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
}

TEST(ParseBucketLocation, ReadsTheConstraintWhichMayBeEmpty) {
  struct Case {
    std::string body;
    std::string region;
  };
  // An empty constraint is a valid answer and gives an empty region, which a caller can tell from
  // a failed parse.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">default</LocationConstraint>",
       "default"},
      {"<LocationConstraint>eu-west-1</LocationConstraint>", "eu-west-1"},
      {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", ""},
  };
  for (const Case& c : cases) {
    const Result<std::string> region = parseBucketLocation(c.body);
    ASSERT_TRUE(region) << c.body;
    EXPECT_EQ(*region, c.region);
  }
}

TEST(ParseBucketLocation, RejectsOtherBodies) {
  // The loop variable is a std::string, so each literal is converted to one. A bare region name is
  // refused because the LocationConstraint element around it is missing.
  for (const std::string body : {"", "eu-west-1", "<Error><Code>AccessDenied</Code></Error>"}) {
    EXPECT_FALSE(parseBucketLocation(body)) << body;
  }
}

TEST(ParseBucketNames, ReadsEveryBucketInOrder) {
  const Result<std::vector<std::string>> names = parseBucketNames(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Owner><ID>o</ID></Owner><Buckets>"
      "<Bucket><Name>Upper_Case</Name><CreationDate>2026-12-30T00:00:00Z</CreationDate></Bucket>"
      "<Bucket><Name>docs</Name></Bucket></Buckets></ListAllMyBucketsResult>");
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{"Upper_Case", "docs"}));
  // An empty Buckets element means an account without buckets and succeeds with an empty list; an
  // error document must not look like that.
  const Result<std::vector<std::string>> none =
      parseBucketNames("<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(parseBucketNames("<Error><Code>AccessDenied</Code></Error>"));
}

// A ListBucketResult with one Contents element per key (its Key text as sent), then `tail`.
std::string listing(const std::vector<std::string>& keys, const std::string& tail) {
  // Keys and tail go in as they are, so that a case can hold percent escapes, XML entities or raw
  // line ends; a key with markup characters must be passed escaped.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>";
  for (const std::string& key : keys) {
    body += "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
  }
  return body + tail + "</ListBucketResult>";
}

TEST(ParseObjectPage, DecodesKeysOnlyWhenTheAnswerSaysTheyAreEncoded) {
  struct Case {
    std::string body;
    std::vector<std::string> keys;
    std::string nextToken;
  };
  // With EncodingType url, "+" stands for a space and "%2B" for a plus, so "a+b%2Bc" gives "a
  // b+c". XML entities are resolved either way. Whitespace counts: a key of a single space
  // survives, and a raw CR LF is not folded into one LF. The continuation token is opaque and
  // keeps its "+" even when keys are encoded.
  const Case cases[] = {
      {listing({"a+b%2Bc", "sp%20ace%7E", "%25%2B", "ctl%01%0A%0D%7F", "%C3%BC/%E6%97%A5",
                "star*/slash", "+"},
               "<EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>"),
       {"a b+c", "sp ace~", "%+", "ctl\x01\n\r\x7f", "ü/日", "star*/slash", " "},
       ""},
      // Without EncodingType the text is the key: "+" and "%" stay.
      {listing({"a+b%2Bc", "amp&amp;&lt;&#13;", " ", "x\r\ny"}, "<IsTruncated>false</IsTruncated>"),
       {"a+b%2Bc", "amp&<\r", " ", "x\r\ny"},
       ""},
      {listing({"k"},
               "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
               "<NextContinuationToken>1:a2V5+/=</NextContinuationToken>"),
       {"k"},
       "1:a2V5+/="},
      {listing({}, "<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated>"), {}, ""},
  };
  for (const Case& c : cases) {
    const Result<ObjectPage> page = parseObjectPage(c.body);
    ASSERT_TRUE(page) << c.body << ": " << page.error().message;
    EXPECT_EQ(page->keys, c.keys) << c.body;
    EXPECT_EQ(page->nextToken, c.nextToken) << c.body;
  }
}

// A key that cannot be decoded concerns that key alone: the others of its page are listed.
TEST(ParseObjectPage, SetsApartKeysThatCannotBeDecoded) {
  // The three bad keys cover an escape with no digits, with one digit and with a letter that is
  // not hexadecimal. They are kept as sent, in their own list, while "b%41" still decodes to "bA"
  // and the token remains usable.
  const Result<ObjectPage> page =
      parseObjectPage(listing({"a", "bad%", "b%41", "bad%4", "bad%G1", "c"},
                              "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
                              "<NextContinuationToken>t</NextContinuationToken>"));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->keys, (std::vector<std::string>{"a", "bA", "c"}));
  EXPECT_EQ(page->badlyEncodedKeys, (std::vector<std::string>{"bad%", "bad%4", "bad%G1"}));
  EXPECT_EQ(page->nextToken, "t");
}

TEST(ParseObjectPage, RejectsATruncationWithoutTokenAndOtherDocuments) {
  // An empty nextToken is what the last page gives, so accepting a truncated page without a token
  // would make a partial listing look complete.
  const std::string bodies[] = {
      listing({"k"}, "<IsTruncated>true</IsTruncated>"),
      listing({"k"}, "<IsTruncated>true</IsTruncated><NextContinuationToken/>"),
      "<ListAllMyBucketsResult/>",
      "",
  };
  for (const std::string& body : bodies) {
    const Result<ObjectPage> page = parseObjectPage(body);
    ASSERT_FALSE(page) << body;
    EXPECT_FALSE(page.error().message.empty());
  }
}

// Nodes take many times their text: a page of four-byte empty elements would take 16 times its
// size. The listings' documents are bounded in memory, whatever the body holds, and the bound
// leaves room for the largest real pages.
TEST(ParseListings, RefuseDocumentsOfMoreNodesThanAListingHolds) {
  std::string empties;
  // About a million elements of four bytes make a well-formed body of 4 MiB, so the node count is
  // what gets it refused.
  for (std::size_t i = 0; i < 1024 * 1024; ++i) {
    empties += "<a/>";
  }
  const Result<ObjectPage> page = parseObjectPage(listing({}, empties));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message,
            "the server's answer has more XML nodes than a ListBucketResult document holds");
  std::string attributes = "<x";
  // Attributes cost memory like elements do, so half a million on a single element must be refused
  // too. They are numbered because XML forbids repeating a name within one element.
  for (std::size_t i = 0; i < 500 * 1000; ++i) {
    attributes += " a" + std::to_string(i) + "=''";
  }
  EXPECT_FALSE(parseObjectPage(listing({}, attributes + "/>")));
  const Result<std::vector<std::string>> names = parseBucketNames(
      "<ListAllMyBucketsResult><Buckets>" + empties + "</Buckets></ListAllMyBucketsResult>");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message,
            "the server's answer has more XML nodes than a ListAllMyBucketsResult document holds");

  // 1,000 keys with every element a real page gives them, pretty-printed.
  std::vector<std::string> keys;
  std::string entries;
  // Each entry has 13 elements, 10 of them with text, which makes 23 nodes and some 23,000 for the
  // page, before any whitespace the parser may keep. The node limit has to stay above that.
  for (int i = 0; i < 1000; ++i) {
    keys.push_back("k" + std::to_string(i));
    entries += "\n  <Contents>\n    <Key>" + keys.back() +
               "</Key>\n    <LastModified>2026-12-30T00:00:00.000Z</LastModified>\n"
               "    <ETag>&quot;0123456789abcdef0123456789abcdef&quot;</ETag>\n"
               "    <ChecksumAlgorithm>CRC32</ChecksumAlgorithm>\n"
               "    <ChecksumType>FULL_OBJECT</ChecksumType>\n    <Size>1</Size>\n"
               "    <StorageClass>STANDARD</StorageClass>\n"
               "    <Owner>\n      <ID>o</ID>\n      <DisplayName>d</DisplayName>\n    </Owner>\n"
               "    <RestoreStatus>\n      <IsRestoreInProgress>false</IsRestoreInProgress>\n"
               "    </RestoreStatus>\n  </Contents>";
  }
  const Result<ObjectPage> full =
      parseObjectPage("<ListBucketResult>" + entries + "\n</ListBucketResult>");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->keys, keys);
}

TEST(ParseVersionPage, KeepsTheAnswersOrderOfVersionsAndMarkersAndItsNextMarkers) {
  // NextKeyMarker already reads "b c+" and must stay so: decoding it would turn the plus into a
  // space. The key "b+c%2B" in the same answer is decoded, and gives that same text.
  const std::string body =
      "<ListVersionsResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
      "<NextKeyMarker>b c+</NextKeyMarker><NextVersionIdMarker>v3</NextVersionIdMarker>"
      "<DeleteMarker><Key>a</Key><VersionId>v1</VersionId></DeleteMarker>"
      "<Version><Key>a</Key><VersionId>v2</VersionId><Size>3</Size></Version>"
      "<Version><Key>b+c%2B</Key><VersionId>v3</VersionId></Version>"
      "</ListVersionsResult>";
  const Result<VersionPage> page = parseVersionPage(body);
  ASSERT_TRUE(page) << page.error().message;
  // The flag is true for a DeleteMarker. Reading all Version elements first and the markers after
  // them would swap the two entries of key "a".
  EXPECT_EQ(page->versions, (std::vector<ListedVersion>{
                                {"a", "v1", true}, {"a", "v2", false}, {"b c+", "v3", false}}));
  EXPECT_EQ(page->nextKeyMarker, "b c+");
  EXPECT_EQ(page->nextVersionIdMarker, "v3");

  // Without IsTruncated the page is the last one, and without EncodingType the plus stays. "null"
  // is a real version id in S3, that of an object stored without versioning, and not a missing
  // value.
  const Result<VersionPage> last = parseVersionPage(
      "<ListVersionsResult><Version><Key>a+b</Key><VersionId>null</VersionId></Version>"
      "</ListVersionsResult>");
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->versions, (std::vector<ListedVersion>{{"a+b", "null", false}}));
  EXPECT_TRUE(last->nextKeyMarker.empty());
}

TEST(ParseVersionPage, RejectsATruncationWithoutEntriesBadEncodingsAndOtherDocuments) {
  // Unlike an object page, which sets a badly encoded key apart, a version page is refused as a
  // whole for one such key.
  for (const std::string body :
       {"<ListVersionsResult><IsTruncated>true</IsTruncated></ListVersionsResult>",
        "<ListVersionsResult><EncodingType>url</EncodingType>"
        "<Version><Key>bad%G1</Key></Version></ListVersionsResult>",
        "<ListBucketResult/>", ""}) {
    EXPECT_FALSE(parseVersionPage(body)) << body;
  }
}

TEST(ParseVersioningStatus, GivesTheStatusOrNothing) {
  EXPECT_EQ(parseVersioningStatus("<VersioningConfiguration><Status>Enabled</Status>"
                                  "</VersioningConfiguration>")
                .value(),
            "Enabled");
  // A missing Status is S3's answer for a bucket that never had versioning set, so it gives an
  // empty string and no error. On a failed parse, value() would throw and fail the test.
  EXPECT_EQ(parseVersioningStatus("<VersioningConfiguration/>").value(), "");
  EXPECT_FALSE(parseVersioningStatus("<Error/>"));
}

}  // namespace
}  // namespace store
