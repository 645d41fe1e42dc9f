// The store client against Ceph RGW, which checks every signature and every payload hash.
// scripts/test.sh starts the store and names its address and keys in SEALRELAY_RGW.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "rgw_support.h"
#include "store/client.h"
#include "store/growing_upload.h"
#include "store/http.h"
#include "store/part_schedule.h"

namespace store {
namespace {

// The endpoint comes from the test account while keys and region are the caller's, so a test can
// act as the owner, as another account or with a wrong secret against the same server.
std::unique_ptr<Client> makeClient(const std::string& accessKey, const std::string& secretKey,
                                   const std::string& region = "us-east-1") {
  const RgwAccount account = rgwAccount();
  auto client = Client::create(
      {account.endpoint, accessKey, secretKey, false, region, TransportOptions::fromEnvironment()});
  EXPECT_TRUE(client) << client.error().message;
  return std::move(*client);
}

class RgwClient : public testing::Test {
 protected:
  // Runs once for the suite, before the fixture makes its first client.
  static void SetUpTestSuite() { initTransport(); }
  void SetUp() override {
    account_ = rgwAccount();
    client_ = makeClient(account_.accessKey, account_.secretKey);
    // A bucket of its own for each test: the listings of keys, versions and unfinished uploads
    // below are compared as a whole and would be upset by another test's objects.
    bucket_ = uniqueBucket("client");
    Status made = client_->makeBucket(bucket_, "us-east-1");
    ASSERT_TRUE(made) << made.error().message;
  }

  RgwAccount account_;
  std::unique_ptr<Client> client_;
  std::string bucket_;
};

TEST_F(RgwClient, SignedRequestsAreAcceptedAndAWrongSecretIsRefused) {
  auto exists = client_->bucketExists(bucket_);
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_TRUE(*exists);
  // A missing bucket is an answer, not an error: the Result holds false. The refusals further down
  // are errors, because there the store did not say whether the bucket exists.
  auto missing = client_->bucketExists(uniqueBucket("missing"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);

  // The access key is a known one but the secret is off by one character, so the signature
  // computed by the store differs from the one sent.
  auto forger = makeClient(account_.accessKey, account_.secretKey + "x");
  auto refused = forger->bucketExists(bucket_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Access Denied.");

  // These keys are valid and sign correctly; the refusal comes from the bucket belonging to the
  // other account. The message is the same as for a bad signature.
  auto stranger = makeClient(account_.otherAccessKey, account_.otherSecretKey);
  auto foreign = stranger->bucketExists(bucket_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "Access Denied.");
}

TEST_F(RgwClient, TheListenRequestPassesTheSignatureCheck) {
  // RGW answers it as a listing of buckets, after checking the signature over its query.
  Call call;
  call.method = "GET";
  // The ':' and '*' in the value have to be encoded in the signed query just as the store encodes
  // them when it recomputes the signature; a difference in either would be refused.
  call.query = {{"events", "s3:ObjectCreated:*"}, {"prefix", ""}, {"suffix", ""}};
  auto answer = client_->execute(call);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find(bucket_), std::string::npos);
}

TEST_F(RgwClient, KeysWithSpecialCharactersRoundTrip) {
  // Characters that URL encoders treat differently, plus two keys that a path normaliser would
  // change: "dir/../up" must not become "up", nor "a//b" become "a/b".
  const std::string keys[] = {"a b.txt",          "plus+sign", "100%",   "what?",
                              "hash#tag",         "x=y",       "~tilde", "star*",
                              "ünïcødé/日本.txt", "dir/../up", "a//b"};
  for (const std::string& key : keys) {
    const std::string body = "body of " + key;
    // The upload takes a file descriptor, so the bytes are put into a MemoryFile that lives until
    // the round is over.
    MemoryFile file(body);
    auto sent = client_->uploadFromFile(bucket_, key, file.fd(), UploadOptions{});
    ASSERT_TRUE(sent) << key << ": " << sent.error().message;
    EXPECT_EQ(*sent, body.size());
    EXPECT_EQ(readObject(*client_, bucket_, key), body) << key;
    Result<Removal> removed = client_->removeObject(bucket_, key);
    // Comparing the Result with a value is true only if it holds that value, so an error fails
    // here too, and its message is then printed.
    EXPECT_EQ(removed, Removal::removed) << key << ": " << (removed ? "" : removed.error().message);
  }
}

TEST_F(RgwClient, ListingsPageThroughEveryKeyExactlyAndHeadGivesUserMetadata) {
  // Names that show a wrong decoding of the listing: "a+b" and "a%2Bb" fall together if decoded
  // twice, "a b" and "a+b" if '+' is read as a space, and byte 0x01 is not a legal XML 1.0
  // character.
  std::vector<std::string> keys = {"a b",         "a+b",       "a%2Bb", "100%",
                                   "~tilde",      "star*",     "a/b/c", "ü/日本.txt",
                                   "ctl\x01\x7f", "tab\there", "dir/"};
  for (const std::string& key : keys) {
    MemoryFile file(key);
    auto sent = client_->uploadFromFile(bucket_, key, file.fd(), UploadOptions{});
    ASSERT_TRUE(sent) << key << ": " << sent.error().message;
  }
  // One connection carries the pages and the bucket listing after them.
  Connection listing(client_->transport());
  std::vector<std::string> listed;
  std::string token;
  int pages = 0;
  // The first round asks without a token; each later one passes on the token of the page before,
  // and a page without a next token is the last.
  do {
    Result<ObjectPage> page = client_->listObjects(listing, bucket_, token, 3);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_LE(page->keys.size(), 3u);
    listed.insert(listed.end(), page->keys.begin(), page->keys.end());
    token = page->nextToken;
    ++pages;
  } while (!token.empty());
  // std::string compares its characters as unsigned bytes, which is the store's order as well: the
  // key starting with "ü" (0xC3) comes after "~tilde" (0x7E).
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(listed, keys);  // in byte order, each exactly once
  // 11 keys in pages of 3 make 3 + 3 + 3 + 2. A fifth page would mean that a token was given
  // although nothing was left.
  EXPECT_EQ(pages, 4);

  Result<std::vector<std::string>> buckets = client_->listBuckets(listing);
  ASSERT_TRUE(buckets) << buckets.error().message;
  EXPECT_NE(std::find(buckets->begin(), buckets->end(), bucket_), buckets->end());

  MemoryFile file("marked");
  UploadOptions options;
  options.contentType = "text/csv";
  options.userMetadata = {{"X-Amz-Meta-Gpg", "true"}, {"X-Amz-Meta-Multi-Word", "Some Value"}};
  ASSERT_TRUE(client_->uploadFromFile(bucket_, "marked", file.fd(), options));
  Result<std::optional<ObjectHead>> head = client_->statObject(bucket_, "marked");
  // Two layers are checked: the Result says whether the request worked, the optional inside it
  // whether the object exists.
  ASSERT_TRUE(head && *head) << (head ? "missing" : head.error().message);
  EXPECT_EQ((*head)->size, std::optional<std::uint64_t>(6));
  EXPECT_EQ((*head)->contentType, "text/csv");
  EXPECT_EQ((*head)->userMetadata.size(), 2u);
  // The names were sent in mixed case and come back in lower case, while the values keep theirs
  // ("Some Value").
  for (const Header& header : (*head)->userMetadata) {
    EXPECT_TRUE(header.name == "x-amz-meta-gpg"
                    ? header.value == "true"
                    : header.name == "x-amz-meta-multi-word" && header.value == "Some Value")
        << header.name << ": " << header.value;
  }
  Result<std::optional<ObjectHead>> gone = client_->statObject(bucket_, "never-written");
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(*gone);
}

// Writes `bytes` into `file` in pieces, telling `upload` of each piece as a writer does; calls
// `between` (when given) after each piece.
Status writeGrowing(int file, GrowingUpload& upload, const std::string& bytes,
                    const std::function<void()>& between = {}) {
  // For example, a body of 7 MiB is written as two pieces of 3 MiB + 17 bytes and a last one of 1
  // MiB - 34, since substr() cuts the last piece at the end. An empty body writes nothing.
  constexpr std::size_t kPiece = 3 * kMiB + 17;  // pieces that straddle the parts' ends
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::string_view piece = std::string_view(bytes).substr(at, kPiece);
    // The bytes must be in the file before written() tells of them: the upload is given just their
    // number and has to read them through the descriptor.
    EXPECT_EQ(::write(file, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    // A part that failed earlier can be reported here, long before finish(); writing on would be
    // in vain, so the failure is passed to the caller.
    if (Status taken = upload.written(piece.size()); !taken) {
      return taken;
    }
    if (between) {
      between();
    }
  }
  return ok();
}

// A file that ends within its first part goes up in one PUT (its entity tag is the MD5 of the
// bytes), a larger one in the parts of the schedule (an entity tag ending in "-" and the number
// of parts), each given back to the file system once stored. With an expected size of 70 MiB the
// parts are planned as 8, 8, 14 and eight of 5 MiB: a file a little longer has a twelfth, small
// part, one a little shorter ends within the eleventh.
TEST_F(RgwClient, AGrowingFileGoesUpInOnePutOrInThePartsOfTheSchedule) {
  // With equal parts, the case of this size plus 2 * kFirstPartSize + 3 would need 11 parts. The
  // table expects 10, so it also checks that parts grow after a while when no size is expected.
  const std::uint64_t eightParts = 8 * kFirstPartSize;
  const std::uint64_t planned = 70 * kMiB;
  const struct {
    std::uint64_t size;
    int parts;
    // The size the schedule is planned for, not a promise: the last two cases write 1000 bytes
    // more and 1000 bytes less than it. Without a value the upload starts knowing nothing of the
    // length.
    std::optional<std::uint64_t> expected;
  } cases[] = {{0, 1, std::nullopt},
               {1, 1, std::nullopt},
               {kFirstPartSize, 1, std::nullopt},
               {kFirstPartSize + 1, 2, std::nullopt},
               {eightParts + 2 * kFirstPartSize + 3, 10, std::nullopt},
               {planned + 1000, 12, planned},
               {planned - 1000, 11, planned}};
  for (const auto& c : cases) {
    const std::string key = "growing/" + std::to_string(c.size) + ".gpg";
    const std::string body = randomBytes(c.size);
    // Starts empty and grows while the upload is already running, as the test is about reading
    // behind a writer.
    MemoryFile file("");
    UploadOptions options;
    options.contentType = "application/octet-stream";
    options.userMetadata = {{"X-Amz-Meta-Gpg", "true"}};
    std::uint64_t uploaded = 0;
    {
      // Lives in a scope of its own, so that it is gone before the object and the file's remaining
      // blocks are looked at.
      GrowingUpload upload(*client_, bucket_, key, file.fd(), options, c.expected);
      Status written = writeGrowing(file.fd(), upload, body);
      ASSERT_TRUE(written) << c.size << ": " << written.error().message;
      Result<std::uint64_t> sent = upload.finish();
      ASSERT_TRUE(sent) << c.size << ": " << sent.error().message;
      EXPECT_FALSE(upload.holeFailure());
      uploaded = *sent;
    }
    EXPECT_EQ(uploaded, c.size);
    EXPECT_EQ(readObject(*client_, bucket_, key), body) << c.size;
    if (c.parts > 1) {
      // Every part but the last was stored and given back.
      struct stat info {};
      ASSERT_EQ(::fstat(file.fd(), &info), 0);
      // part() counts from 0, so this is the offset of the last part. For planned + 1000 the
      // eleven planned parts end at 70 MiB, the twelfth starts there, and lastPart is 1000 bytes.
      const std::uint64_t lastPart = c.size - PartSchedule(c.expected).part(c.parts - 1).offset;
      // st_blocks counts units of 512 bytes that are really allocated, so holes do not count
      // although the file's size is unchanged. 64 KiB are allowed for rounding: in the case of
      // 1000 bytes at most 66,536 may remain of some 70 MiB.
      EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, lastPart + 64 * 1024) << c.size;
    }

    Call head;
    head.method = "HEAD";
    head.bucket = bucket_;
    head.key = key;
    auto answer = client_->execute(head);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("content-type"), "application/octet-stream");
    EXPECT_EQ(answer->header("x-amz-meta-gpg"), "true");
    const std::string eTag = answer->header("etag");
    if (c.parts == 1) {
      EXPECT_EQ(eTag.find('-'), std::string::npos) << eTag;
    } else {
      // The closing quote of the entity tag is part of the search, so that "-2" is not found in a
      // tag ending in "-20".
      EXPECT_NE(eTag.find("-" + std::to_string(c.parts) + "\""), std::string::npos) << eTag;
    }
  }
}

// The upload is aborted behind its back once its first part went out: the parts after it are
// refused (NoSuchUpload), which fails the upload, and nothing is left on the store.
TEST_F(RgwClient, APartRefusedByTheStoreFailsTheUploadAndAbortsIt) {
  const std::string body = randomBytes(4 * kFirstPartSize);
  Call list;
  list.method = "GET";
  list.bucket = bucket_;
  // Lists the bucket's unfinished multipart uploads; used first to find the upload to abort and
  // then to see that none is left.
  list.query = {{"uploads", ""}};
  MemoryFile file("");
  {
    GrowingUpload upload(*client_, bucket_, "refused.gpg", file.fd(), UploadOptions{});
    bool aborted = false;
    const auto abortOnceInitiated = [&] {
      // Up to kFirstPartSize bytes the upload may still end as a single PUT, so there is nothing
      // to abort until more has been written. After the abort the later calls return here at once.
      if (aborted || upload.writtenSoFar() <= kFirstPartSize) {
        return;
      }
      // The upload is not sure to have been initiated by the time written() returns, so the
      // listing is asked again every 20 ms, for 20 s at the longest.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!aborted && std::chrono::steady_clock::now() < deadline) {
        auto uploads = client_->execute(list);
        // ASSERT returns from the lambda, not from the test; `aborted` then stays false and the
        // next piece tries again.
        ASSERT_TRUE(uploads);
        const std::size_t at = uploads->body.find("<UploadId>");
        if (at == std::string::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        // The id is the text between the end of the opening tag and the next '<'. The first one
        // found is the right one, since this upload is the only one in the test's bucket.
        const std::size_t from = at + std::string_view("<UploadId>").size();
        Call abort;
        abort.method = "DELETE";
        abort.bucket = bucket_;
        abort.key = "refused.gpg";
        abort.query = {
            {"uploadId", uploads->body.substr(from, uploads->body.find('<', from) - from)}};
        ASSERT_TRUE(client_->execute(abort));
        aborted = true;
      }
      ASSERT_TRUE(aborted) << "the upload was never initiated";
    };
    Status written = writeGrowing(file.fd(), upload, body, abortOnceInitiated);
    // The refusal may reach the writer through written() or not until finish(), depending on how
    // far the parts have got. Both ways end in the one Result that is checked.
    Result<std::uint64_t> sent = written ? upload.finish() : std::unexpected(written.error());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(upload.failed().cancelled());
  }
  // Asked after the scope has closed, so that the upload's own clean-up is over.
  auto uploads = client_->execute(list);
  ASSERT_TRUE(uploads);
  // The closing bracket matters: "<Upload" alone would also match elements such as
  // <UploadIdMarker>, which can stand in an empty listing.
  EXPECT_EQ(uploads->body.find("<Upload>"), std::string::npos) << uploads->body;
  auto head = client_->statObject(bucket_, "refused.gpg");
  ASSERT_TRUE(head);
  EXPECT_FALSE(*head);
}

// The owner's last word before the single PUT or the completion: refused, nothing is stored and
// no unfinished upload stays behind.
TEST_F(RgwClient, AnUploadWhoseCompletionIsRefusedStoresNothing) {
  // One size for each way of storing: a single byte goes up in one PUT, two first parts and a byte
  // more need a multipart upload that has to be completed.
  for (const std::uint64_t size : {std::uint64_t{1}, 2 * kFirstPartSize + 1}) {
    const std::string key = "refused/" + std::to_string(size) + ".gpg";
    MemoryFile file("");
    int asked = 0;
    {
      GrowingUpload upload(*client_, bucket_, key, file.fd(), UploadOptions{});
      ASSERT_TRUE(writeGrowing(file.fd(), upload, randomBytes(size)));
      // The callback is asked when the bytes are in place and just the storing step is left. Its
      // error stops that step and comes out of finish() unchanged.
      Result<std::uint64_t> sent = upload.finish([&]() -> Status {
        ++asked;
        return fail("the lease is no longer held");
      });
      ASSERT_FALSE(sent) << size;
      EXPECT_EQ(sent.error().message, "the lease is no longer held");
    }
    // Exactly once on both ways: a refusal is final and is not asked about again.
    EXPECT_EQ(asked, 1) << size;
    Call list;
    list.method = "GET";
    list.bucket = bucket_;
    list.query = {{"uploads", ""}};
    auto uploads = client_->execute(list);
    ASSERT_TRUE(uploads);
    EXPECT_EQ(uploads->body.find("<Upload>"), std::string::npos) << uploads->body;
    auto head = client_->statObject(bucket_, key);
    ASSERT_TRUE(head);
    EXPECT_FALSE(*head) << size;
  }
}

TEST_F(RgwClient, ObjectReadErrorsAndRemoval) {
  // Opening an absent object succeeds, since the store's answer does not show until the first
  // copyTo().
  auto reader = client_->openObject(bucket_, "absent");
  ASSERT_TRUE(reader);
  std::string body;
  auto sink = [&](std::string_view bytes) {
    body += bytes;
    return ok();
  };
  Status first = reader->copyTo(sink);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "The specified key does not exist.");
  // The reader repeats its failure when it is used again; it does not turn into an empty but
  // successful read.
  Status again = reader->copyTo(sink);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, first.error().message);

  EXPECT_FALSE(client_->openObject(bucket_, ""));
  // S3 keys have at most 1024 bytes. A key of 1025 fails on opening already, unlike the absent one
  // above.
  EXPECT_FALSE(client_->openObject(bucket_, std::string(1025, 'k')));
  // RGW answers 204 here too.
  EXPECT_EQ(client_->removeObject(bucket_, "absent"), Removal::removed);
}

// The removal conditional on the entity tag read. RGW (Ceph 16) accepts the signed If-Match of a
// DELETE but does not check it: it removes the version it holds, also one written after the
// read. So against RGW the removal guard leaves the window between its HEAD and the DELETE open;
// this test notices when a later RGW starts to honour the condition.
TEST_F(RgwClient, ARemovalConditionalOnTheEntityTagIsSignedButNotCheckedByRgw) {
  // The ASSERT leaves just this lambda when an upload fails; the checks of the HEAD results below
  // then show that the object is not as expected.
  const auto write = [&](const std::string& bytes) {
    MemoryFile file(bytes);
    ASSERT_TRUE(client_->uploadFromFile(bucket_, "conditional", file.fd(), UploadOptions{}));
  };
  write("the version read");
  Result<std::optional<ObjectHead>> read = client_->statObject(bucket_, "conditional");
  ASSERT_TRUE(read && *read) << (read ? "missing" : read.error().message);
  write("a version written after the read");

  // The entity tag is that of the first version, while the second one is now stored. A store that
  // checks the condition would refuse this removal.
  Result<Removal> removed = client_->removeObject(bucket_, "conditional", (*read)->version.eTag);
  ASSERT_TRUE(removed) << removed.error().message;  // the signature over If-Match holds
  EXPECT_EQ(*removed, Removal::removed) << "RGW now checks If-Match on DELETE";
  Result<std::optional<ObjectHead>> after = client_->statObject(bucket_, "conditional");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_FALSE(*after) << "the newer version was removed";
}

// Sets the bucket's versioning to `status` ("Enabled", "Suspended").
void setVersioning(Client& client, const std::string& bucket, const std::string& status) {
  // Versioning is set on the bucket, not on an object, through a PUT with the "versioning"
  // subresource in its query.
  Call call = objectCall("PUT", bucket, "");
  call.query.emplace_back("versioning", "");
  const std::string body =
      "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Status>" +
      status + "</Status></VersioningConfiguration>";
  call.body.bytes = body;
  Result<Response> answer = client.execute(call);
  ASSERT_TRUE(answer) << answer.error().message;
  // A Result with a value only says that an answer came; whether the store agreed is in the
  // status, so both are checked.
  ASSERT_EQ(answer->status, 200) << answer->body;
}

// Writes `body` as a new version of the object and returns its version id.
std::string putVersion(Client& client, const std::string& bucket, const std::string& key,
                       const std::string& body) {
  // Sent as a plain PUT because uploadFromFile() returns the number of bytes, while these tests
  // need the version id from the answer's header.
  Call call = objectCall("PUT", bucket, key);
  call.body.bytes = body;
  Result<Response> answer = client.execute(call);
  EXPECT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->body;
  return answer ? answer->header("x-amz-version-id") : "";
}

TEST_F(RgwClient, AVersionIsReadCheckedAndRemovedByItsId) {
  setVersioning(*client_, bucket_, "Enabled");
  const std::string older = putVersion(*client_, bucket_, "k", "older");
  const std::string newer = putVersion(*client_, bucket_, "k", "newer");
  ASSERT_FALSE(older.empty());
  ASSERT_NE(older, newer);
  EXPECT_EQ(readObject(*client_, bucket_, "k", older), "older");
  EXPECT_EQ(readObject(*client_, bucket_, "k"), "newer");
  Result<std::optional<ObjectHead>> head = client_->statObject(bucket_, "k", older);
  Result<std::optional<ObjectHead>> current = client_->statObject(bucket_, "k");
  ASSERT_TRUE(head && *head && current && *current);
  // Both bodies are 5 bytes long ("older", "newer"), so the size cannot tell which version was
  // answered for; the version has to.
  EXPECT_NE((*head)->version, (*current)->version) << "the HEAD is of the version asked for";
  EXPECT_EQ((*head)->size, 5U);

  // The third argument is the entity tag condition, left out here, and the fourth the version id.
  // Naming a version removes it itself and leaves no delete marker.
  ASSERT_EQ(client_->removeObject(bucket_, "k", {}, older), Removal::removed);
  Result<std::optional<ObjectHead>> removed = client_->statObject(bucket_, "k", older);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(*removed) << "that version is gone for good";
  EXPECT_EQ(readObject(*client_, bucket_, "k"), "newer") << "the newer version stays";

  // A plain DELETE only hides the newer version under a delete marker.
  ASSERT_EQ(client_->removeObject(bucket_, "k"), Removal::removed);
  // Asked without an id, the object counts as absent because its latest entry is a delete marker;
  // asked by id, the version beneath it is still readable.
  Result<std::optional<ObjectHead>> hidden = client_->statObject(bucket_, "k");
  ASSERT_TRUE(hidden) << hidden.error().message;
  EXPECT_FALSE(*hidden);
  EXPECT_EQ(readObject(*client_, bucket_, "k", newer), "newer");

  // S3 lets versioning be suspended but not switched off again once it was enabled; versions made
  // before stay.
  setVersioning(*client_, bucket_, "Suspended");
  // Suspended, a write makes the version "null" (RGW does not name it in its answer).
  static_cast<void>(putVersion(*client_, bucket_, "n", "null version"));
  EXPECT_EQ(readObject(*client_, bucket_, "n", "null"), "null version");
  // "null" is a real version id here. Without it the DELETE would put a delete marker on top
  // instead of removing this version.
  ASSERT_EQ(client_->removeObject(bucket_, "n", {}, "null"), Removal::removed);
  Result<std::optional<ObjectHead>> gone = client_->statObject(bucket_, "n", "null");
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(*gone);
}

// Every version and delete marker of the bucket, in pages of `maxKeys`.
std::vector<ListedVersion> allVersions(Client& client, const std::string& bucket,
                                       unsigned maxKeys) {
  Connection listing(client.transport());
  std::vector<ListedVersion> listed;
  // Two markers are needed because a page can end in the middle of one key's versions: the key
  // alone would not tell where to go on within it.
  std::string keyMarker;
  std::string versionIdMarker;
  do {
    Result<VersionPage> page =
        client.listObjectVersions(listing, bucket, keyMarker, versionIdMarker, maxKeys);
    EXPECT_TRUE(page) << page.error().message;
    // The failure is already recorded by the EXPECT. Leaving the loop avoids reading a page that
    // is not there, and the caller gets what was listed so far.
    if (!page) {
      break;
    }
    EXPECT_LE(page->versions.size(), maxKeys);
    listed.insert(listed.end(), page->versions.begin(), page->versions.end());
    keyMarker = page->nextKeyMarker;
    versionIdMarker = page->nextVersionIdMarker;
  } while (!keyMarker.empty());
  return listed;
}

TEST_F(RgwClient, VersionsAreListedInPagesWithTheirDeleteMarkers) {
  Connection listing(client_->transport());
  Result<std::string> never = client_->bucketVersioning(listing, bucket_);
  ASSERT_TRUE(never) << never.error().message;
  EXPECT_EQ(*never, "");
  setVersioning(*client_, bucket_, "Enabled");
  Result<std::string> enabled = client_->bucketVersioning(listing, bucket_);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(*enabled, "Enabled");

  const std::string a1 = putVersion(*client_, bucket_, "a b", "1");
  // The writes to the two keys are mixed on purpose: the listing has to be ordered by key first
  // and by age within a key, not by the time of writing alone.
  const std::string a2 = putVersion(*client_, bucket_, "a b", "2");
  const std::string c1 = putVersion(*client_, bucket_, "c+", "3");
  const std::string a3 = putVersion(*client_, bucket_, "a b", "4");
  ASSERT_EQ(client_->removeObject(bucket_, "c+"), Removal::removed);  // a delete marker
  const std::vector<ListedVersion> all = allVersions(*client_, bucket_, 1000);
  // Four written versions and the delete marker that the removal of "c+" put on top of its one
  // version.
  ASSERT_EQ(all.size(), 5U);
  EXPECT_EQ(all[0], (ListedVersion{"a b", a3, false}));
  EXPECT_EQ(all[1], (ListedVersion{"a b", a2, false}));
  EXPECT_EQ(all[2], (ListedVersion{"a b", a1, false}));
  // removeObject() does not return the marker's version id, so this entry is checked by flag and
  // key instead of being compared as a whole.
  EXPECT_TRUE(all[3].deleteMarker && all[3].key == "c+") << "newest first within a key";
  EXPECT_EQ(all[4], (ListedVersion{"c+", c1, false}));
  // Small pages that break within a key. With 2 they hold a3 and a2, then a1 and the marker, then
  // c1, so both next markers are needed to reach the same five entries.
  for (const unsigned maxKeys : {1U, 2U}) {
    EXPECT_EQ(allVersions(*client_, bucket_, maxKeys), all) << maxKeys;
  }
}

TEST_F(RgwClient, BucketCreationRules) {
  Status again = client_->makeBucket(bucket_, "us-east-1");
  EXPECT_TRUE(again) << "RGW answers 200 to the owner's own bucket";
  // The name is taken by another account, which is an error, while asking again for one's own
  // bucket is not. The temporary client lasts until the statement ends.
  Status foreign = makeClient(account_.otherAccessKey, account_.otherSecretKey)
                       ->makeBucket(bucket_, "us-east-1");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "BucketAlreadyExists");
  // A fresh name, so that the refusal can come from the region alone and not from a bucket that
  // exists.
  Status elsewhere = client_->makeBucket(uniqueBucket("region"), "eu-west-1");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "The specified location-constraint is not valid");
  // Upper-case letters and '_' break the S3 naming rules. Just the failure is checked here, not
  // its wording.
  Status upper = client_->makeBucket("Upper_Case", "us-east-1");
  EXPECT_FALSE(upper);
}

TEST_F(RgwClient, AnEmptyRegionIsLookedUpPerBucket) {
  auto lookingUp = makeClient(account_.accessKey, account_.secretKey, "");
  MemoryFile file("located");
  auto sent = lookingUp->uploadFromFile(bucket_, "located.txt", file.fd(), UploadOptions{});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(readObject(*lookingUp, bucket_, "located.txt"), "located");
  // Looking up the region of a bucket that does not exist has to end in false, not in a failure of
  // the lookup.
  auto missing = lookingUp->bucketExists(uniqueBucket("nowhere"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
}

TEST_F(RgwClient, DownloadWritesTheObjectAndResumesAPartFile) {
  const std::string body = randomBytes(300000);
  MemoryFile file(body);
  ASSERT_TRUE(client_->uploadFromFile(bucket_, "key.gpg", file.fd(), UploadOptions{}));
  // mkdtemp() writes the final name over the X's, so this must be an array that can be changed and
  // not a pointer to a literal.
  char dir[] = "/tmp/sealrelay-download-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string target = std::string(dir) + "/_key.gpg";
  // The limit is inclusive: an object of exactly 300000 bytes is downloaded below, while with
  // 299999 it is refused.
  const std::uint64_t kLimit = body.size();

  // One byte over the limit: refused after the HEAD, before anything is written.
  Status tooLarge = client_->downloadObject(bucket_, "key.gpg", target, kLimit - 1);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message,
            "the object key.gpg is 300000 bytes, more than the 299999 allowed");
  // access() fails when the path does not exist, so a result other than 0 means that no target
  // file was made.
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  Status downloaded = client_->downloadObject(bucket_, "key.gpg", target, kLimit);
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);

  // An earlier attempt left the first bytes in the part file named after the entity tag.
  Call head;
  head.method = "HEAD";
  head.bucket = bucket_;
  head.key = "key.gpg";
  std::string eTag = client_->execute(head)->header("etag");
  // The header carries the tag in quotes but the part file's name does not, so they have to go for
  // the names to match.
  std::erase(eTag, '"');
  const std::string part = target + "." + eTag + ".part";
  // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
  // before the download looks for them. 123457 are there, which leaves 176543 to fetch.
  std::ofstream(part, std::ios::binary) << body.substr(0, 123457) << "";
  // An older target is in place as well, so the download has to replace a file and not merely
  // create one; the comparison below would find the old text.
  ASSERT_TRUE(std::ofstream(target) << "stale key");
  Status resumed = client_->downloadObject(bucket_, "key.gpg", target, kLimit);
  ASSERT_TRUE(resumed) << resumed.error().message;
  std::ifstream again(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), body);
  EXPECT_NE(::access(part.c_str(), F_OK), 0) << "the part file is renamed onto the key file";

  // A directory as target is refused with a message of its own, even though the object exists and
  // is within the limit.
  EXPECT_EQ(client_->downloadObject(bucket_, "key.gpg", dir, kLimit).error().message,
            "fileName is a directory.");
  // The absent object is told with the store's own message, the same that the reader gives for an
  // absent key.
  Status absent = client_->downloadObject(bucket_, "absent", std::string(dir) + "/other", kLimit);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "The specified key does not exist.");
  std::string cleanup = std::string("rm -rf ") + dir;
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
}  // namespace store
