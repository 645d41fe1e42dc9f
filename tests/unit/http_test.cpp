/*
 * Runs the HTTP client against a small loopback server on raw sockets, so that tests see the exact
 * bytes sent and can answer with broken or stalled replies. A test gives the server a function
 * from request to reply; the server's thread takes one connection at a time, records each request
 * and writes what the function returns. The test then compares the client's response or error with
 * the recorded requests and the count of accepted connections, which tells whether a connection
 * was reused. A mutex guards the records and the current socket, because both threads touch them.
 */
#include "store/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace store {
namespace {

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F have where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// What the server does after reading a request: write `bytes`, then close or await the next one.
// Empty bytes and no close leave the client waiting.
struct Reply {
  std::string bytes;
  bool close = false;
};

// Content-Length is taken from the body, so the client knows where the answer ends and can keep
// the connection: "ok" gives 2. The reply leaves `close` false.
Reply answer(int status, const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nETag: \"e1\"\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body};
}

// A self-signed certificate for 127.0.0.1 and its key, made with the openssl command.
struct TestCertificate {
  // Must stay declared before the two paths, whose initializers use it. The process id keeps test
  // programs running at the same time apart, but two objects alive in one process would share the
  // directory, and the first destroyed would remove it for both.
  std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("http_test_" + std::to_string(getpid()));
  std::string certificate = (directory / "cert.pem").string();
  std::string key = (directory / "key.pem").string();
  bool made = false;

  TestCertificate() {
    std::filesystem::create_directories(directory);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + certificate + " >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0;
  }
  ~TestCertificate() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

// An HTTP/1.1 server on 127.0.0.1, one connection at a time, keeping every raw request.
class TestServer {
 public:
  explicit TestServer(std::function<Reply(const std::string&)> reply,
                      const TestCertificate* tls = nullptr)
      : reply_(std::move(reply)) {
    // The files are loaded here and the pointer is not kept, so the certificate need only exist
    // while the constructor runs.
    if (tls != nullptr) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(tls_, tls->certificate.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(tls_, tls->key.c_str(), SSL_FILETYPE_PEM);
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname below reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Listening begins before the constructor returns, so a client may connect at once: it waits
    // in the queue until the thread reaches accept4.
    listen(listener_, 4);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, in the body: serve() uses the listener and TLS context set above, and also the
    // mutex and flags, which are declared after thread_ and would not exist yet in its
    // initializer.
    thread_ = std::thread([this] { serve(); });
  }

  // The order matters. The flag and the shutdown of the current client end a blocked read, the
  // shutdown of the listener ends a blocked accept4, and only then can join return. The listener
  // and the TLS context are released after the join, since the thread uses them until it ends.
  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (client_ >= 0) {
        shutdown(client_, SHUT_RDWR);
      }
    }
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(tls_);
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts TCP connections, including one whose TLS handshake later fails, because the counter
  // rises before converse() runs.
  int connectionsAccepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      {
        std::lock_guard lock(mutex_);
        // A connection accepted after the destructor looked at client_ would not be shut down by
        // it, and reading from it could block the join for good. It is therefore closed here.
        if (stopping_) {
          close(client);
          return;
        }
        client_ = client;
      }
      ++accepted_;
      converse(client);
      {
        // client_ is cleared before the descriptor is closed. In the other order the destructor
        // could shut down a descriptor number that had meanwhile been given to something else.
        std::lock_guard lock(mutex_);
        client_ = -1;
      }
      close(client);
    }
  }

  // Serves one connection until the peer closes, a read fails or a reply asks to close. A reply
  // without bytes sends nothing and goes back to reading, so the client sees an open but silent
  // connection. After a failed TLS handshake no request is read.
  void converse(int client) {
    SSL* tls = nullptr;
    if (tls_ != nullptr) {
      tls = SSL_new(tls_);
      SSL_set_fd(tls, client);
    }
    // Both calls return zero or less at the end of the stream and on an error, so nextRequest()
    // can treat TLS and plain connections alike.
    const auto receive = [&](char* buffer, int size) {
      return tls ? SSL_read(tls, buffer, size) : static_cast<int>(read(client, buffer, size));
    };
    if (!tls || SSL_accept(tls) == 1) {
      // Lives outside the loop because one read may bring the start of the next request along with
      // the end of this one.
      std::string pending;
      while (std::optional<std::string> request = nextRequest(receive, pending)) {
        const Reply reply = record(*request);
        if (!reply.bytes.empty()) {
          // A client that has gone away makes the write fail, which is what some tests want.
          const long sent =
              tls ? SSL_write(tls, reply.bytes.data(), static_cast<int>(reply.bytes.size()))
                  : write(client, reply.bytes.data(), reply.bytes.size());
          static_cast<void>(sent);
        }
        if (reply.close) {
          break;
        }
      }
    }
    SSL_free(tls);
  }

  // The reply function runs on the server thread with mutex_ held, so it must not call requests(),
  // which would lock the same mutex again. The request is stored first, so it is on record before
  // the client can get an answer.
  Reply record(const std::string& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return reply_(request);
  }

  // Reads one request (head and Content-Length body); nothing when the peer closes first.
  static std::optional<std::string> nextRequest(const std::function<int(char*, int)>& receive,
                                                std::string& pending) {
    std::size_t end = std::string::npos;
    std::size_t total = 0;
    for (;;) {
      // The head is looked for only until it is found; after that `total` is fixed and the loop
      // just gathers bytes. A head of 50 bytes with Content-Length 5 gives 50 + 4 + 5 = 59, the 4
      // being the blank line's CR LF CR LF.
      if (end == std::string::npos && (end = pending.find("\r\n\r\n")) != std::string::npos) {
        total = end + 4 + contentLength(pending.substr(0, end));
      }
      if (end != std::string::npos && pending.size() >= total) {
        std::string request = pending.substr(0, total);
        // Only this request is removed; bytes past it stay for the next call.
        pending.erase(0, total);
        return request;
      }
      char buffer[4096];
      const int got = receive(buffer, sizeof buffer);
      if (got <= 0) {
        return std::nullopt;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // The search starts with CR LF so that only a name at the start of a line matches. The searched
  // text is 17 characters long, hence the offset, and std::stoul skips the blank after the colon
  // and stops at the CR. No such header means no body.
  static std::size_t contentLength(const std::string& head) {
    const std::string lowered = lower(head);
    const auto at = lowered.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lowered.substr(at + 17));
  }

  std::function<Reply(const std::string&)> reply_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards stopping_, client_ and requests_, and is held while reply_ runs.
  std::mutex mutex_;
  bool stopping_ = false;
  int client_ = -1;
  std::vector<std::string> requests_;
  std::atomic<int> accepted_{0};
};

// An answer to HEAD announces the length but carries no body. Two body bytes sent here would be
// left on the reused connection and be taken for the start of the next answer.
Reply okReply(const std::string& request) {
  return request.starts_with("HEAD ") ? Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"}
                                      : answer(200, "ok");
}

std::string headOf(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n"));
}
std::string bodyOf(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}
// The name must be given in lower case. The line break before it and the colon after it keep it
// from matching inside the request line or a header's value.
bool hasHeaderNamed(const std::string& request, const std::string& lowerName) {
  return lower(headOf(request)).find("\r\n" + lowerName + ":") != std::string::npos;
}

// A file holding "0123456789", removed at the end of the test.
struct DigitsFile {
  std::string path =
      (std::filesystem::temp_directory_path() / ("http_test_digits_" + std::to_string(getpid())))
          .string();
  int fd = -1;
  DigitsFile() {
    // The temporary stream is closed at the end of this statement, so the digits are written out
    // before the file is opened for reading.
    std::ofstream(path) << "0123456789";
    fd = open(path.c_str(), O_RDONLY);
  }
  ~DigitsFile() {
    close(fd);
    std::filesystem::remove(path);
  }
};

TEST(Connection, SendsEachRequestExactlyOverOneReusedConnection) {
  DigitsFile file;
  const std::string large(1536 * 1024, 'x');  // libcurl would ask "Expect: 100-continue"
  struct Case {
    std::string method, path;
    Headers headers;
    Body body;
    std::optional<std::string> contentLength;  // nothing: no Content-Length header
    std::string sentBody;
  };
  // The first path holds "/../" and "%2F", which must arrive as written, not resolved or decoded.
  // A PUT or POST without a body still announces length 0, while GET, HEAD and DELETE announce
  // none. The file row starts at offset 3 and takes 4 bytes of "0123456789", which gives "3456".
  const std::vector<Case> cases = {
      {"GET", "/bucket/a/../b%2F?x=1", {{"X-Amz-Meta-Empty", ""}}, {}, std::nullopt, ""},
      {"HEAD", "/bucket/key", {}, {}, std::nullopt, ""},
      {"DELETE", "/bucket/key", {}, {}, std::nullopt, ""},
      {"PUT", "/bucket/key", {}, {.bytes = "hello"}, "5", "hello"},
      {"PUT", "/bucket/empty", {}, {}, "0", ""},
      {"PUT", "/bucket/large", {}, {.bytes = large}, std::to_string(large.size()), large},
      {"PUT", "/bucket/part", {}, {.fd = file.fd, .offset = 3, .length = 4}, "4", "3456"},
      {"POST", "/bucket/key?uploads", {}, {.bytes = "<x/>"}, "4", "<x/>"},
      {"POST", "/bucket/key?uploads", {{"Content-Type", "text/xml"}}, {}, "0", ""},
  };
  TestServer server(okReply);
  Connection connection(TransportOptions{});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    auto response = connection.perform({c.method, server.url(c.path), c.headers, c.body});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    // Index i fits only if every exchange so far sent exactly one request; a silent retry would
    // shift the later ones.
    const std::string sent = server.requests().at(i);
    EXPECT_TRUE(sent.starts_with(c.method + " " + c.path + " HTTP/1.1\r\n")) << sent;
    EXPECT_FALSE(hasHeaderNamed(sent, "accept-encoding"));
    EXPECT_FALSE(hasHeaderNamed(sent, "expect"));
    // libcurl adds this content type to a POST by itself unless told not to, so its absence has to
    // be checked.
    EXPECT_EQ(lower(headOf(sent)).find("x-www-form-urlencoded"), std::string::npos);
    EXPECT_EQ(hasHeaderNamed(sent, "content-type"), !c.headers.empty() && c.method == "POST");
    EXPECT_EQ(hasHeaderNamed(sent, "content-length"), c.contentLength.has_value());
    if (c.contentLength) {
      EXPECT_NE(headOf(sent).find("\r\nContent-Length: " + *c.contentLength), std::string::npos);
    }
    for (const Header& header : c.headers) {
      EXPECT_NE(headOf(sent).find("\r\n" + header.name + ":"), std::string::npos);
    }
    EXPECT_EQ(bodyOf(sent), c.sentBody);
  }
  // Sending the part from offset 3 must leave the descriptor's own position at 0, which shows that
  // the file is read by explicit offset.
  EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(connection.connectionsOpened(), 1u);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// The network sockets of this process that a program it starts would inherit.
std::vector<int> inheritableSockets() {
  std::vector<int> found;
  // Entries here are named by descriptor number. getsockname fails for files, pipes and the
  // directory being listed, so only sockets get as far as the check of the close-on-exec flag.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        (address.ss_family == AF_INET || address.ss_family == AF_INET6) &&
        (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      found.push_back(fd);
    }
  }
  return found;
}

TEST(Connection, ItsSocketIsNotInheritedByAProgramItStarts) {
  TestServer server(okReply);
  // Taken before the client connects, so sockets the test program already had do not count against
  // it. The server's own sockets are opened with close-on-exec.
  const std::vector<int> before = inheritableSockets();
  Connection connection(TransportOptions{});
  ASSERT_TRUE(connection.perform({"GET", server.url("/bucket/key"), {}, {}}));
  EXPECT_EQ(connection.connectionsOpened(), 1u);  // kept open for the next exchange
  EXPECT_EQ(inheritableSockets(), before);
}

// The sink is passed in every round, so the status alone decides where "payload" goes: 200 and 206
// stream it, 404 and 503 leave it in the response. The server writes "ETag" and the lookup asks
// for "etag", so header names are matched without regard to case.
TEST(Connection, PassesSuccessBodiesToTheSinkAndKeepsOthers) {
  for (const int status : {200, 206, 404, 503}) {
    SCOPED_TRACE(status);
    TestServer server([&](const std::string&) { return answer(status, "payload"); });
    Connection connection(TransportOptions{});
    std::string streamed;
    const BodySink sink = [&](std::string_view piece) -> Status {
      streamed.append(piece);
      return ok();
    };
    auto response = connection.perform({"GET", server.url("/b/k"), {}, {}}, &sink);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->header("etag"), "\"e1\"");
    const bool success = status < 300;
    EXPECT_EQ(streamed, success ? "payload" : "");
    EXPECT_EQ(response->body, success ? "" : "payload");
  }
}

TEST(Connection, ReportsASinkFailureAsItsOwn) {
  TestServer server([](const std::string&) { return answer(200, "payload"); });
  Connection connection(TransportOptions{});
  // The sink's message must come back as it is, without the method and URL that other errors start
  // with. The refused piece does not count as delivered, hence 0 bytes below.
  const BodySink sink = [](std::string_view) -> Status { return fail("disk full"); };
  auto response = connection.perform({"GET", server.url("/b/k"), {}, {}}, &sink);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "disk full");
  EXPECT_TRUE(response.error().fromSink);
  EXPECT_EQ(response.error().bodyBytesDelivered, 0u);
}

TEST(Connection, FailsWithoutHangingWhenAnExchangeBreaks) {
  DigitsFile file;
  struct Case {
    std::string name;
    Reply reply;
    bool tls;
    Request request;
    std::string reason;
    // Body bytes the sink had taken before the break, such as 10 of the 100 announced in the first
    // case.
    std::uint64_t delivered;
    // Stays 0 when the exchange broke before a status line arrived.
    int answerStatus = 0;
    std::optional<AnswerLimits> limits{};
  };
  // The short file has ten bytes, so a body of 10 from offset 8 runs out after 2. Of the two
  // limited cases, the first has a deadline of 30 s, so the rate of 4 bytes against 1024 in 1 s
  // trips first; the second has a minimum of 0, which cannot be missed, so its deadline of 2 s
  // ends it.
  const std::vector<Case> cases = {
      {"closed mid-body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true},
       false,
       {"GET", "/b/k", {}, {}},
       "",
       10,
       200},
      {"closed right after the headers",
       {"HTTP/1.1 503 Slow Down\r\nContent-Length: 100\r\n\r\n", true},
       false,
       {"GET", "/b/k", {}, {}},
       "",
       0,
       503},
      {"file shorter than the body",
       {},
       false,
       {"PUT", "/b/k", {}, {.fd = file.fd, .offset = 8, .length = 10}},
       "request body file ended early",
       0},
      {"no response headers", {}, false, {"GET", "/b/k", {}, {}}, "timeout awaiting response", 0},
      {"no response headers after a body",
       {},
       false,
       {"PUT", "/b/k", {}, {.bytes = "abc"}},
       "timeout awaiting response",
       0},
      {"no TLS handshake", {}, true, {"GET", "/b/k", {}, {}}, "TLS handshake timeout", 0},
      // An answer whose body stops coming, with limits of its own.
      {"a body slower than the least it must bring",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123"},
       false,
       {"GET", "/b", {}, {}},
       "the answer brought fewer than 1024 bytes in 1 s",
       4,
       200,
       AnswerLimits{std::chrono::seconds(30), 1024, std::chrono::seconds(1)}},
      {"a body later than the deadline",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123"},
       false,
       {"GET", "/b", {}, {}},
       "the answer took longer than 2 s",
       4,
       200,
       AnswerLimits{std::chrono::seconds(2), 0, std::chrono::seconds(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&) { return c.reply; });
    TransportOptions options;
    // Short timeouts, because the silent cases have to wait them out in full.
    options.tlsHandshakeTimeout = std::chrono::seconds(1);
    options.responseHeaderTimeout = std::chrono::seconds(1);
    options.answerLimits = c.limits;
    Connection connection(options);
    Request request = c.request;
    // The server speaks plain TCP in the TLS case too, so the client's handshake is never
    // answered. The URL is built by hand because server.url() would say http there.
    const std::string url = (c.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                            std::to_string(server.port()) + request.url;
    request.url = url;
    const BodySink sink = [](std::string_view) { return ok(); };
    auto response = connection.perform(request, &sink);
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().fromSink);
    EXPECT_EQ(response.error().bodyBytesDelivered, c.delivered);
    EXPECT_EQ(response.error().answerStatus, c.answerStatus);
    EXPECT_TRUE(response.error().message.starts_with(
        (request.method == "GET" ? "Get \"" : "Put \"") + url + "\": "))
        << response.error().message;
    EXPECT_NE(response.error().message.find(c.reason), std::string::npos)
        << response.error().message;
  }
}

TEST(Connection, TrustsTheExtraCaFileBesidesTheSystemOnes) {
  const TestCertificate certificate;
  if (!certificate.made) {
    GTEST_SKIP() << "openssl command unavailable";
  }
  // The certificate is self-signed and so is its own issuer: naming it as the extra CA file is
  // enough for the handshake to pass, and in the other rounds the client has to refuse the server.
  for (const std::string& caFile :
       {std::string(), std::string("/nonexistent/ca.pem"), certificate.certificate}) {
    SCOPED_TRACE(caFile);
    TestServer server(okReply, &certificate);
    TransportOptions options;
    options.extraCaFile = caFile;
    Connection connection(options);
    auto response = connection.perform({"GET", server.url("/b/k"), {}, {}});
    EXPECT_EQ(response.has_value(), caFile == certificate.certificate)
        << (response ? "" : response.error().message);
  }
}

// A body the client holds (no sink, or a failure status) may take kMaxHeldBody bytes. One byte
// more fails a 2xx exchange for good; of an error answer, the status and the first kMaxHeldBody
// bytes come back, marked as cut. Either way the rest is not read and the connection goes.
TEST(Connection, HoldsAtMost64KiBOfAnAnswer) {
  for (const int status : {200, 403}) {
    SCOPED_TRACE(status);
    // The reply function reads this through a reference, so a new value counts from the next
    // request. It is changed only between exchanges, when the server is not answering.
    std::size_t size = kMaxHeldBody;
    TestServer server([&](const std::string&) { return answer(status, std::string(size, 'x')); });
    Connection connection(TransportOptions{});
    const BodySink sink = [](std::string_view) { return ok(); };
    // The two ways in which a body is held: a 200 without a sink, and a 403 even though a sink is
    // given.
    const BodySink* sinkFor = status == 200 ? nullptr : &sink;
    auto held = connection.perform({"GET", server.url("/b/k"), {}, {}}, sinkFor);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->body.size(), kMaxHeldBody);
    EXPECT_FALSE(held->bodyCut);

    // 16 times 65536 is 1 MiB, so most of the body is still to come when the limit is hit.
    size = 16 * kMaxHeldBody;
    auto longer = connection.perform({"GET", server.url("/b/k"), {}, {}}, sinkFor);
    if (status == 200) {
      ASSERT_FALSE(longer);
      EXPECT_TRUE(
          longer.error().message.ends_with("\": the answer's body is longer than 65536 bytes"))
          << longer.error().message;
      EXPECT_FALSE(longer.error().repeatable);
    } else {
      ASSERT_TRUE(longer) << longer.error().message;
      EXPECT_EQ(longer->status, 403);
      EXPECT_EQ(longer->body, std::string(kMaxHeldBody, 'x'));
      EXPECT_TRUE(longer->bodyCut);
    }

    // The first two exchanges share a connection and the second one drops it, so this one has to
    // open another, which makes two accepted in all.
    size = 2;
    ASSERT_TRUE(connection.perform({"GET", server.url("/b/k"), {}, {}}, sinkFor));
    EXPECT_EQ(server.connectionsAccepted(), 2);
  }
}

TEST(Connection, ARequestThatCannotBeFormedIsNotRepeatable) {
  Connection connection(TransportOptions{});
  // 99999 is above the highest port, 65535, so the URL is refused before anything is sent and no
  // server is needed.
  auto response = connection.perform({"GET", "http://127.0.0.1:99999/b", {}, {}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"http://127.0.0.1:99999/b\": malformed URL");
  EXPECT_FALSE(response.error().repeatable);
}

TEST(CheckExtraCaFile, RefusesADirectoryAndAFileWithoutCertificates) {
  const TestCertificate certificate;
  if (!certificate.made) {
    GTEST_SKIP() << "openssl command unavailable";
  }
  // Placed in the certificate's directory, so it is removed together with it.
  const std::string empty = (certificate.directory / "empty.pem").string();
  std::ofstream(empty) << "no certificate\n";
  const struct {
    std::string path;
    std::string error;  // "" when accepted
  } cases[] = {
      {"", ""},
      {certificate.certificate, ""},
      {"/nonexistent/ca.pem", ""},  // cannot be opened: it adds nothing and is passed over
      {certificate.directory.string(), "SSL_CERT_FILE " + certificate.directory.string() +
                                           " is a directory, not a file of PEM certificates"},
      {empty, "SSL_CERT_FILE " + empty + " holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    const Status checked = checkExtraCaFile(c.path);
    EXPECT_EQ(checked ? "" : checked.error().message, c.error) << c.path;
  }
}

TEST(Connection, UsesOnlyTheProxyItIsGiven) {
  TestServer server(okReply);
  // A client that took its proxy from the environment would fail to connect in the next exchange.
  ASSERT_EQ(setenv("http_proxy", "http://127.0.0.1:1", 1), 0);  // nothing listens there
  // The connection is a temporary and closes at the end of this statement. The server takes one
  // connection at a time, so if this one stayed open, the proxied request below would never be
  // accepted.
  auto response = Connection(TransportOptions{}).perform({"GET", server.url("/b/k"), {}, {}});
  // Removed before the assertion, which returns on failure and would leave the variable set for
  // later tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(response) << response.error().message;

  TransportOptions options;
  options.proxies.httpProxy = "http://127.0.0.1:" + std::to_string(server.port());
  Connection proxied(options);
  // Names under .invalid never resolve, so success means that the request went to the proxy. The
  // full URL in the request line, checked below, is the form a client uses towards a proxy.
  response = proxied.perform({"GET", "http://store.invalid/b/k", {}, {}});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_TRUE(server.requests().back().starts_with("GET http://store.invalid/b/k HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace store
