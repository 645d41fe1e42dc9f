// The S3 client: one store endpoint, static credentials, a fixed region (or one looked up per
// bucket), and the operations the service needs. Every request is signed with Signature V4 and
// retried as os/retry.h describes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/mutex.h"
#include "os/retry.h"
#include "result/result.h"
#include "store/endpoint.h"
#include "store/header.h"
#include "store/http.h"
#include "store/object_info.h"
#include "store/part_schedule.h"
#include "store/signer.h"

namespace store {

struct ClientOptions {
  std::string endpoint;  // "host" or "host:port"
  std::string accessKey;
  std::string secretKey;
  bool secure = false;
  std::string region;  // empty: ask the server for each bucket's location
  TransportOptions transport;
  // When set, cancelling it ends the client's transfers and retry pauses at once (a stop while
  // nothing is in hand, or giving up on the object in hand). Must outlive the client.
  const os::Cancellation* giveUp = nullptr;
  // Hears of each retry, on the thread of the request: it must be thread-safe when the client's
  // connections serve several threads. None: retries are silent.
  os::RetryObserver onRetry{};
  int attempts = os::kMaxAttempts;  // the tries of each request, the first included (os/retry.h)
};

// One request as the client sees it, before addressing and signing.
struct Call {
  std::string method;
  std::string bucket;  // empty: the service root "/"
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;          // signed along with host and the x-amz-* headers
  Body body;                // rewindable: bytes or a file region
  std::string payloadHash;  // hex SHA-256 of the body; computed when empty
};

// A call on `key` in `bucket` (no key: the bucket itself) without body; with `version`, its query
// is versionId=VERSION.
Call objectCall(std::string method, std::string_view bucket, std::string_view key,
                const VersionId& version = std::nullopt);

// What a removal did.
enum class Removal { removed, changed, absent };

class Client;

// An object opened for streamed reading. Nothing is sent until copyTo().
class ObjectReader {
 public:
  ObjectReader(Client& client, std::string bucket, std::string key, VersionId version);

  // Sends the GET and passes the body to `sink`. A failure of the request (a missing object:
  // "The specified key does not exist.") or of the sink is returned, and returned again by every
  // later call.
  Status copyTo(const BodySink& sink);

  // The entity tag and Last-Modified of the version read; empty before a successful copyTo().
  const ObjectVersion& version() const { return version_; }

  // The length the GET's answer declared; none before a successful copyTo() and when the answer
  // gave none (a body that ends with its connection).
  std::optional<std::uint64_t> statedSize() const { return statedSize_; }

  // True once the GET was answered 404: the object was no longer there when its read began.
  bool missing() const { return missing_; }

 private:
  Client* client_;
  std::string bucket_;
  std::string key_;
  VersionId versionId_;
  ObjectVersion version_;
  std::optional<std::uint64_t> statedSize_;
  std::optional<Error> failure_;
  bool missing_ = false;
};

struct UploadOptions {
  std::string contentType;
  Headers userMetadata;  // full header names, e.g. {"X-Amz-Meta-Gpg", "true"}
};

// A multipart upload between its initiation and its completion or abort.
struct MultipartUpload {
  std::string bucket;
  std::string key;
  std::string uploadId;
};

// Threads: the operations and execute() on the client's own connection belong to one thread, the
// one that handles objects. execute() with a connection of the caller's own may run on another
// thread at the same time (the subscription's reader does); it shares only the bucket locations,
// guarded by locationsMutex_. abortUploadInProgress() may be called from any thread; the upload
// in progress is guarded by uploadMutex_. The endpoint and transport() never change.
class Client {
 public:
  // Validates the endpoint and builds the client; sends nothing.
  static Result<std::unique_ptr<Client>> create(const ClientOptions& options);

  // HEAD on the bucket: 200 gives true, 404 false, any other answer an error.
  Result<bool> bucketExists(std::string_view bucket);

  // Creates a bucket after checking its name against the strict rules. A location constraint
  // body is sent for any region but "us-east-1" and "". Only 200 counts as success.
  Status makeBucket(std::string_view bucket, std::string_view region);

  // Checks the names and returns a reader of the object's `version`; the GET is sent at its first
  // copy.
  Result<ObjectReader> openObject(std::string_view bucket, std::string_view key,
                                  const VersionId& version = std::nullopt);

  // The entity tag, size, content type and user metadata of the object's `version` (HEAD); none
  // when the store answers 404 (the object, that version, or its bucket does not exist).
  Result<std::optional<ObjectHead>> statObject(std::string_view bucket, std::string_view key,
                                               const VersionId& version = std::nullopt);

  // The names of every bucket (ListBuckets), asked on `connection`.
  Result<std::vector<std::string>> listBuckets(Connection& connection);

  // The page of at most `maxKeys` keys of `bucket` that follows `continuationToken` (empty: the
  // first page), asked on `connection` with ListObjectsV2 and encoding-type=url; the keys come
  // back decoded when the answer says they were encoded, as given otherwise. A page whose keys do
  // not move the listing on is not refused here (ListingProgress checks that).
  Result<ObjectPage> listObjects(Connection& connection, std::string_view bucket,
                                 std::string_view continuationToken, unsigned maxKeys = 1000);

  // The bucket's versioning status (GET ?versioning), asked on `connection`: "Enabled",
  // "Suspended", or empty when it was never set.
  Result<std::string> bucketVersioning(Connection& connection, std::string_view bucket);

  // The page of at most `maxKeys` versions and delete markers of `bucket` that follows the
  // markers (both empty: the first page), asked on `connection` with ListObjectVersions and
  // encoding-type=url; the keys come back decoded.
  Result<VersionPage> listObjectVersions(Connection& connection, std::string_view bucket,
                                         std::string_view keyMarker,
                                         std::string_view versionIdMarker, unsigned maxKeys = 1000);

  // Downloads an object into `filePath` through a part file beside it that carries the object's
  // entity tag in its name, is created with mode 0600 and is resumed when an earlier attempt left
  // it behind. The part file is renamed onto `filePath` once the whole object is written, and
  // removed when the download fails. An object whose HEAD gives more than `maxSize` bytes is
  // refused before any GET or file, and a GET that brings more than the HEAD gave fails.
  Status downloadObject(std::string_view bucket, std::string_view key, const std::string& filePath,
                        std::uint64_t maxSize);

  // Uploads the whole file open at `fd` in one PUT carrying the content type and the user
  // metadata, signed with `sha256` (the hex SHA-256 of the file; empty: read from the file).
  // Returns the bytes sent.
  Result<std::uint64_t> uploadFromFile(std::string_view bucket, std::string_view key, int fd,
                                       const UploadOptions& options, std::string sha256 = {});

  // False where the store offers no multipart uploads (Google Cloud Storage).
  bool offersMultipartUploads() const;

  // Initiates a multipart upload of `key` in `bucket` on `connection`, carrying the content type
  // and the user metadata. It is the client's upload in progress (abortUploadInProgress) until
  // completeUpload() or abortUpload().
  Result<MultipartUpload> initiateUpload(Connection& connection, std::string_view bucket,
                                         std::string_view key, const UploadOptions& options);

  // Sends part `number` of `upload` on `connection`: the region `range` of the file open at `fd`,
  // read with pread in pieces, signed with `sha256`. Returns the part's entity tag.
  Result<std::string> uploadPart(Connection& connection, const MultipartUpload& upload, int number,
                                 int fd, PartRange range, const std::string& sha256);

  // Completes `upload` with `parts` (number and entity tag, in order) on the client's own
  // connection; a 200 answer that carries an error document is a failure. Once completed it is
  // no longer the upload in progress; after a failure, abortUpload() ends it.
  Status completeUpload(const MultipartUpload& upload,
                        const std::vector<std::pair<int, std::string>>& parts);

  // Aborts `upload` on the client's own connection, unless it is no longer the upload in progress
  // (abortUploadInProgress took it): so one abort is sent at most. Its answer is not awaited
  // beyond the usual limits and not reported: the failure that led here is.
  void abortUpload(const MultipartUpload& upload);

  // The cancellation the client's transfers watch (ClientOptions::giveUp); null when none.
  const os::Cancellation* giveUp() const { return connection_.cancellation(); }

  // DELETE on the object (its `version`, when given). With `ifMatch` (an entity tag as the store
  // sent it, quotes included) the removal is conditional: the store removes the object only while
  // that is its entity tag. 204 is Removal::removed; 412 (the tag no longer matches: the object was
  // written meanwhile) is Removal::changed; 404 (the answer to a conditional removal of an object
  // that is not there) is Removal::absent; any other answer is an error. A store that does not know
  // the condition ignores it and removes whatever version it holds. With `version`, that version is
  // removed for good; without one, a bucket with versioning only adds a delete marker.
  Result<Removal> removeObject(std::string_view bucket, std::string_view key,
                               std::string_view ifMatch = {},
                               const VersionId& version = std::nullopt);

  // Aborts the multipart upload in progress, if any, on a connection of its own: one attempt, whose
  // connection set-up and answer headers may take `patience` each, for a caller that is about to
  // end the process. Safe to call from another thread while the upload runs; its parts in flight
  // are cut by the cancellation of ClientOptions::giveUp, which such a caller raises first.
  Status abortUploadInProgress(std::chrono::seconds patience);

  // Signs and sends one call on `connection`, with retries whose pauses end early when the
  // connection's cancellation is raised. An answer of any status is returned; only a failure to
  // get one is an error. A 2xx body goes to `sink` when given; `headersSeen` hears of every
  // answer's headers (Connection::perform).
  Result<Response> execute(Connection& connection, const Call& call, const BodySink* sink = nullptr,
                           const HeadersSeen* headersSeen = nullptr);

  // The same on the client's own connection.
  Result<Response> execute(const Call& call, const BodySink* sink = nullptr) {
    return execute(connection_, call, sink);
  }

  const Endpoint& endpoint() const { return endpoint_; }

  // The transport settings every connection of this client is made with.
  const TransportOptions& transport() const { return transport_; }

 private:
  Client(Endpoint endpoint, Credentials credentials, const ClientOptions& options);

  std::string regionFor(Connection& connection, const std::string& bucket);
  // The body of a listing call's 200 answer, at most 4 MiB.
  Result<std::string> listingPage(Connection& connection, const Call& call);
  Request buildRequest(const Call& call, const std::string& region) const;
  // Takes the upload in progress when it is `upload` (none: any); none when it is not.
  std::optional<MultipartUpload> takeUploadInProgress(const MultipartUpload* upload);
  static Call abortCall(const MultipartUpload& upload);

  const Endpoint endpoint_;
  const Credentials credentials_;
  const std::string region_;
  const TransportOptions transport_;
  const os::RetryObserver onRetry_;
  const int attempts_;
  os::Timer timer_;        // the object thread's
  Connection connection_;  // the object thread's
  os::Mutex locationsMutex_;
  std::map<std::string, std::string> locations_ GUARDED_BY(locationsMutex_);
  os::Mutex uploadMutex_;
  std::optional<MultipartUpload> uploadInProgress_ GUARDED_BY(uploadMutex_);
};

}  // namespace store
