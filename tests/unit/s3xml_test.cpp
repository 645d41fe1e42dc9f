#include "store/s3xml.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

namespace store {
namespace {

TEST(ParseUploadId, ReadsTheIdOfAnInitiateAnswer) {
  const Result<std::string> id = parseUploadId(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Bucket>b</Bucket><Key>a/b.gpg</Key><UploadId>2~Xy&amp;z</UploadId>"
      "</InitiateMultipartUploadResult>");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "2~Xy&z");
}

TEST(ParseUploadId, RejectsAnswersWithoutAnId) {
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
    ASSERT_FALSE(id) << body;
    EXPECT_FALSE(id.error().message.empty());
  }
}

TEST(CompleteMultipartBody, ListsPartsInOrderWithEscapedEtags) {
  EXPECT_EQ(completeMultipartBody({{1, "\"a1\""}, {2, "\"b&<2>\""}}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;a1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;b&amp;&lt;2&gt;&quot;</ETag></Part>"
            "</CompleteMultipartUpload>");
}

TEST(CompleteMultipartBody, EtagsSurviveAnXmlReader) {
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
  for (const std::string body : {"", "eu-west-1", "<Error><Code>AccessDenied</Code></Error>"}) {
    EXPECT_FALSE(parseBucketLocation(body)) << body;
  }
}

}  // namespace
}  // namespace store
