// HTTP/1.1 exchanges over libcurl: one keep-alive connection per Connection, request bodies from
// memory or a file region, response bodies streamed to a sink, and the transport limits of the
// service (connect, TLS handshake and response-header timeouts, TLS 1.2+, extra CA file, proxies
// resolved by our own code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.h"
#include "store/header.h"
#include "store/transport_options.h"

namespace os {
class Cancellation;
}

namespace store {

// A rewindable request body: bytes in memory, or a region of an open file.
struct Body {
  std::string_view bytes{};  // used when fd < 0
  int fd = -1;               // read with pread, so the file offset never moves
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  // The number of bytes the body holds.
  std::uint64_t size() const { return fd < 0 ? bytes.size() : length; }
};

struct Request {
  std::string method;  // "GET", "HEAD", "PUT", "POST", "DELETE"
  std::string url;     // sent with its path exactly as given
  Headers headers;
  Body body;  // sent with an exact Content-Length for PUT and POST
};

// The most of an answer's body that is held in memory (Response::body): the S3 documents the
// service reads (errors, the start and end of a multipart upload, a bucket's location) have a few
// hundred bytes. A longer 2xx body fails the exchange; of a longer error answer the first
// kMaxHeldBody bytes are kept and the answer is returned with Response::bodyCut. Either way the
// rest stays unread and the connection is dropped.
inline constexpr std::size_t kMaxHeldBody = 64 * 1024;

struct Response {
  int status = 0;
  Headers headers;   // names lower-cased
  std::string body;  // non-2xx bodies, and 2xx bodies when no sink was given; kMaxHeldBody at most
  bool bodyCut = false;  // an error answer's body went on beyond kMaxHeldBody

  // The value of the first header named `lowerName`; "" when absent.
  std::string header(std::string_view lowerName) const;

  // The Content-Length as a number; none when absent or not a decimal number.
  std::optional<std::uint64_t> contentLength() const;
};

// Receives a 2xx body piece by piece as it arrives; a failure aborts the exchange.
using BodySink = std::function<Status(std::string_view)>;

// Told the status once an answer's headers are complete, before any of its body.
using HeadersSeen = std::function<void(int status)>;

// Why an exchange produced no response.
struct TransportFailure {
  std::string message;
  bool fromSink = false;                 // the sink refused a piece; message is the sink's
  bool cancelled = false;                // the connection's cancellation ended the exchange
  std::uint64_t bodyBytesDelivered = 0;  // bytes the sink accepted before the failure
  int answerStatus = 0;  // the answer's status when its headers had arrived; 0 when none had
  // False when sending it again cannot help: the request cannot be formed (a malformed URL), or
  // the answer came and was refused (a body longer than kMaxHeldBody).
  bool repeatable = true;
};

// One curl handle whose connection is kept alive and reused by every exchange. Used by one
// thread at a time.
class Connection {
 public:
  // With `cancellation`, an exchange in progress ends within about a second of its cancel(), and
  // no exchange starts after it. The cancellation must outlive the connection.
  explicit Connection(TransportOptions options, const os::Cancellation* cancellation = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `request` and returns the answer of any status. A 2xx body goes to `sink` when given,
  // otherwise into Response::body; `headersSeen`, when given, hears of the headers first.
  Result<Response, TransportFailure> perform(const Request& request, const BodySink* sink = nullptr,
                                             const HeadersSeen* headersSeen = nullptr);

  // New TCP connections opened so far.
  std::uint64_t connectionsOpened() const { return connectionsOpened_; }

  // The cancellation the connection watches; null when none.
  const os::Cancellation* cancellation() const { return cancellation_; }

 private:
  TransportOptions options_;
  const os::Cancellation* cancellation_;
  void* handle_;  // CURL*
  std::uint64_t connectionsOpened_ = 0;
  int socket_ = -1;  // the TCP socket libcurl opened last, while it is open
};

// Checks the extra CA file of TransportOptions before TLS relies on it: fails when `path` names a
// directory or a readable file without a PEM certificate. "" and a file that cannot be opened
// pass, as they add nothing to the trusted certificates.
Status checkExtraCaFile(const std::string& path);

// Initialises libcurl once; call from main before any thread starts.
void initTransport();

}  // namespace store
