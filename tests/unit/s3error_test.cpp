/*
 * Checks how a failed storage request becomes an Error with a code and a message. describeFailure
 * takes the status, the body and whether the request concerned an object; a readable error
 * document decides first, and the status fills in what it lacks. expectStatus gives the same texts
 * for a whole Response and lets the expected status through, while errorInSuccessBody looks for an
 * error document where the status promised success. The tests share no state.
 */
#include "store/s3error.h"

#include <gtest/gtest.h>

#include <string>

namespace store {
namespace {

// An error document as RGW writes it (its Message is empty) or with the given message.
std::string errorDocument(const std::string& code, const std::string& message = "") {
  // Both arguments go in unescaped, so a caller must pass text that is free of XML markup.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message><BucketName>b</BucketName><RequestId>tx1</RequestId></Error>";
}

TEST(DescribeFailure, CodeAndMessageByDocumentOrStatus) {
  struct Case {
    int status;
    std::string body;
    // Decides what a 404 without a code means: NoSuchKey when true, NoSuchBucket when false. A
    // code in the document outranks it, as the NoSuchKey case with false shows.
    bool aboutObject;
    std::string code;
    std::string message;
  };
  const std::string keyText = "The specified key does not exist.";
  const std::string bucketText = "The specified bucket does not exist.";
  const Case cases[] = {
      // The server's message wins whenever it has one.
      {403, errorDocument("SignatureDoesNotMatch", "The signature does not match."), true,
       "SignatureDoesNotMatch", "The signature does not match."},
      {500, errorDocument("InternalError", "We encountered an internal error."), false,
       "InternalError", "We encountered an internal error."},
      // Empty or blank messages fall back to the fixed texts.
      {403, errorDocument("SignatureDoesNotMatch"), true, "SignatureDoesNotMatch",
       "Access Denied."},
      {403, errorDocument("AccessDenied", " \n "), false, "AccessDenied", "Access Denied."},
      {404, errorDocument("NoSuchKey"), false, "NoSuchKey", keyText},
      {404, errorDocument("NoSuchBucket"), true, "NoSuchBucket", bucketText},
      {404, errorDocument("NoSuchUpload"), true, "NoSuchUpload", "NoSuchUpload"},
      {409, errorDocument("BucketAlreadyExists"), false, "BucketAlreadyExists",
       "BucketAlreadyExists"},
      {400, errorDocument("XAmzContentSHA256Mismatch"), true, "XAmzContentSHA256Mismatch",
       "XAmzContentSHA256Mismatch"},
      {404, "<Error><Code></Code><Message></Message></Error>", true, "NoSuchKey", keyText},
      // No document (HEAD answers, proxies, truncated or foreign XML): code and text by status.
      {404, "", true, "NoSuchKey", keyText},
      {404, "", false, "NoSuchBucket", bucketText},
      {403, "", false, "AccessDenied", "Access Denied."},
      {503, "", false, "", "503 Service Unavailable"},
      {502, "<html><body>Bad Gateway</body></html", true, "", "502 Bad Gateway"},
      {503, "<Error><Code>SlowDown</Code>", false, "", "503 Service Unavailable"},
      {500, "<ListBucketResult><Name>b</Name></ListBucketResult>", false, "",
       "500 Internal Server Error"},
      {599, "", false, "", "599"},
  };
  for (const Case& c : cases) {
    // The body is part of the trace because several cases share a status and differ in their
    // document alone.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const Error failure = describeFailure(c.status, c.body, c.aboutObject);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
  }
}

// An error document is a few hundred bytes. A long code or message is cut to what a line carries,
// and a document of more nodes than an error holds is no document: the status tells.
TEST(DescribeFailure, BoundsWhatTheDocumentMayTakeAndCarry) {
  // 256 characters are kept and the rest is counted: 60000 - 256 = 59744.
  const std::string message(60000, 'm');
  const Error cut = describeFailure(400, errorDocument("InvalidRequest", message), false);
  EXPECT_EQ(cut.code, "InvalidRequest");
  EXPECT_EQ(cut.message, std::string(256, 'm') + "... (59744 more bytes)");

  std::string empties;
  // These 64,000 bytes are about as long as the message accepted above, and the document is
  // well-formed, so it is the number of nodes that gets it refused. Its SlowDown code is then lost
  // too, and the text comes from status 503.
  for (int i = 0; i < 16000; ++i) {
    empties += "<a/>";
  }
  const Error bomb =
      describeFailure(503, "<Error><Code>SlowDown</Code>" + empties + "</Error>", false);
  EXPECT_EQ(bomb.code, "");
  EXPECT_EQ(bomb.message, "503 Service Unavailable");
}

TEST(DescribeFailure, ReadsNamespacedDocument) {
  // A default namespace must not hide the elements: Error, Code and Message are found by their
  // plain names.
  const Error failure = describeFailure(
      400,
      "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>MalformedXML</Code>"
      "<Message>The XML you provided was not well-formed.</Message></Error>",
      true);
  EXPECT_EQ(failure.code, "MalformedXML");
  EXPECT_EQ(failure.message, "The XML you provided was not well-formed.");
}

TEST(ExpectStatus, PassesTheExpectedAnswerAndTurnsAnyOtherIntoItsFailure) {
  Result<Response> expected = expectStatus(Response{204, {}, ""}, 204, true);
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->status, 204);

  // A success status other than the expected one is a failure as well; with an empty body its text
  // is the status and its reason phrase.
  Result<Response> other = expectStatus(Response{200, {}, ""}, 204, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "200 OK");
  EXPECT_EQ(expectStatus(Response{404, {}, ""}, 200, true).error().message,
            "The specified key does not exist.");
  EXPECT_EQ(expectStatus(Response{404, {}, ""}, 200, false).error().message,
            "The specified bucket does not exist.");
  // The code goes with the text, so that a caller can act on a missing bucket.
  EXPECT_EQ(expectStatus(Response{404, {}, ""}, 200, false).error().code, "NoSuchBucket");
  // The request concerned an object, yet the document's NoSuchBucket wins over the NoSuchKey that
  // a bare 404 would give.
  const std::string gone = "<Error><Code>NoSuchBucket</Code><Message>Gone since.</Message></Error>";
  Error missing = expectStatus(Response{404, {}, gone}, 200, true).error();
  EXPECT_EQ(missing.message, "Gone since.");
  EXPECT_EQ(missing.code, "NoSuchBucket");

  // Without a response there is no status to compare, so the incoming error passes through with
  // its own message.
  Result<Response> transport =
      expectStatus(std::unexpected(Error{"connection refused"}), 200, true);
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().message, "connection refused");
}

TEST(ErrorInSuccessBody, OnlyAnErrorDocumentIsAFailure) {
  // A body that is no XML is not taken for a failure here, since the status has already reported
  // success; describeFailure starts from a failed status and must produce an error for the same
  // bodies.
  EXPECT_FALSE(errorInSuccessBody(""));
  EXPECT_FALSE(errorInSuccessBody("not xml"));
  EXPECT_FALSE(errorInSuccessBody(
      "<CompleteMultipartUploadResult><ETag>\"e-2\"</ETag></CompleteMultipartUploadResult>"));

  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  // No status is at hand to fall back on. An empty message therefore becomes the fixed text where
  // the code has one (AccessDenied), else the code itself (SlowDown), else a sentence saying that
  // the document was empty.
  const Case cases[] = {
      {errorDocument("InternalError", "Please try again."), "InternalError", "Please try again."},
      {errorDocument("SlowDown"), "SlowDown", "SlowDown"},
      {errorDocument("AccessDenied"), "AccessDenied", "Access Denied."},
      {"<Error/>", "", "The server answered with an empty error document."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<Error> failure = errorInSuccessBody(c.body);
    // Must stop the test on an empty optional, which the next lines dereference.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->message, c.message);
  }
}

}  // namespace
}  // namespace store
