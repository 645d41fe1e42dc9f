#include "store/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "os/cancellation.h"
#include "os/system_error.h"
#include "text/ascii.h"
#include "text/trim.h"

namespace store {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStopped = "stopped";

// The state of one exchange, shared by libcurl's callbacks.
struct Exchange {
  const Request& request;
  const BodySink* sink;
  const HeadersSeen* headersSeen;
  const TransportOptions& options;
  const os::Cancellation* cancellation;
  const int* socket;  // the connection's TCP socket, -1 while none is open
  std::uint64_t bodyPosition = 0;
  Response response{};
  bool headersComplete = false;
  std::uint64_t bodyBytesDelivered = 0;
  std::optional<Error> sinkFailure{};
  std::string abortReason{};  // set when our own callback ends the transfer
  bool cancelled = false;
  std::optional<Clock::time_point> handshakeStarted{};
  bool requestStarted = false;  // connection (and TLS) ready, request being sent
  std::optional<Clock::time_point> bodySent{};
  // The span of AnswerLimits::window under way: when it began and the body bytes by then.
  std::optional<Clock::time_point> windowStarted{};
  std::uint64_t bytesBeforeWindow = 0;
};

Exchange& exchangeOf(void* user) {
  return *static_cast<Exchange*>(user);
}

bool isSuccess(int status) {
  return status >= 200 && status < 300;
}

// --- request body ---

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  Exchange& exchange = exchangeOf(user);
  const Body& body = exchange.request.body;
  const std::uint64_t wanted =
      std::min<std::uint64_t>(size * count, body.size() - exchange.bodyPosition);
  if (wanted == 0) {
    return 0;
  }
  if (body.fd < 0) {
    std::memcpy(buffer, body.bytes.data() + exchange.bodyPosition, wanted);
    exchange.bodyPosition += wanted;
    return wanted;
  }
  ssize_t got;
  do {
    got = pread(body.fd, buffer, wanted, static_cast<off_t>(body.offset + exchange.bodyPosition));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    exchange.abortReason = got < 0 ? std::string("reading request body: ") + os::errorText(errno)
                                   : std::string("request body file ended early");
    return CURL_READFUNC_ABORT;
  }
  exchange.bodyPosition += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// libcurl rewinds the body when it resends a request on a fresh connection.
int seekBody(void* user, curl_off_t offset, int origin) {
  Exchange& exchange = exchangeOf(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > exchange.request.body.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  exchange.bodyPosition = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// --- response ---

int statusOf(std::string_view statusLine) {
  const auto space = statusLine.find(' ');
  int status = 0;
  if (space != std::string_view::npos) {
    std::from_chars(statusLine.data() + space + 1, statusLine.data() + statusLine.size(), status);
  }
  return status;
}

void addHeader(Headers& headers, std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  headers.push_back({text::asciiLowerCase(text::trimmed(line.substr(0, colon), text::kLineBlanks)),
                     std::string(text::trimmed(line.substr(colon + 1), text::kLineBlanks))});
}

// Acknowledges at once what the connection has received. A store that leaves Nagle's algorithm
// on sends the rest of an answer written in pieces (headers, then the body) only once its first
// piece is acknowledged, and a delayed acknowledgement costs about 40 ms. The kernel leaves
// quick-ack mode again by itself, so it is set anew for every answer as its status line arrives;
// set then, it also sends the acknowledgement that is pending. Best effort: without it, answers
// are only slower.
void acknowledgePromptly(int socket) {
  if (socket >= 0) {
    const int on = 1;
    static_cast<void>(::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on));
  }
}

// Every response starts with its status line; interim (1xx) responses are dropped that way.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Exchange& exchange = exchangeOf(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    acknowledgePromptly(*exchange.socket);
    exchange.response.status = statusOf(line);
    exchange.response.headers.clear();
    exchange.headersComplete = false;
  } else if (text::trimmed(line, text::kLineBlanks).empty()) {
    exchange.headersComplete = exchange.response.status >= 200;
    if (exchange.headersComplete && exchange.headersSeen != nullptr) {
      (*exchange.headersSeen)(exchange.response.status);
    }
  } else if (!exchange.headersComplete) {  // headers after completion are trailers: not kept
    addHeader(exchange.response.headers, line);
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Exchange& exchange = exchangeOf(user);
  const std::string_view piece(data, size * count);
  if (exchange.sink == nullptr || !isSuccess(exchange.response.status)) {
    std::string& held = exchange.response.body;
    if (held.size() + piece.size() > kMaxHeldBody) {
      // The rest stays unread and the connection is closed. An error answer's status tells what
      // happened, and is returned with what fits of its body.
      if (!isSuccess(exchange.response.status)) {
        held.append(piece.substr(0, kMaxHeldBody - held.size()));
        exchange.response.bodyCut = true;
      } else {
        exchange.abortReason =
            "the answer's body is longer than " + std::to_string(kMaxHeldBody) + " bytes";
      }
      return CURL_WRITEFUNC_ERROR;
    }
    acknowledgePromptly(*exchange.socket);
    exchange.response.body.append(piece);
    return piece.size();
  }
  Status accepted = (*exchange.sink)(piece);
  if (!accepted) {
    exchange.sinkFailure = std::move(accepted.error());
    return CURL_WRITEFUNC_ERROR;
  }
  exchange.bodyBytesDelivered += piece.size();
  return piece.size();
}

// --- the socket ---

// Every socket is opened close-on-exec: a gpg started meanwhile, on this thread or another, must
// not hold a store connection open after libcurl has closed it.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl tells of each socket it opens and asks us to close it, so that the connection knows
// its socket while it is open (libcurl names it only after an exchange has ended).
int onSocketOpened(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    *static_cast<int*>(user) = socket;
  }
  return CURL_SOCKOPT_OK;
}

int onSocketClose(void* user, curl_socket_t socket) {
  int& open = *static_cast<int*>(user);
  if (open == socket) {
    open = -1;
  }
  return ::close(socket);
}

// --- timers ---

// Called once the connection, TLS included, is ready and the request is about to go out.
int onRequestStart(void* user, char*, char*, int, int) {
  Exchange& exchange = exchangeOf(user);
  exchange.requestStarted = true;
  exchange.bodySent.reset();
  return CURL_PREREQFUNC_OK;
}

// Why the answer breaks `limits` by `now`, with `received` body bytes so far; "" while it keeps
// them.
std::string brokenAnswerLimit(Exchange& exchange, const AnswerLimits& limits, Clock::time_point now,
                              std::uint64_t received) {
  if (exchange.bodySent && now - *exchange.bodySent > limits.deadline) {
    return "the answer took longer than " + std::to_string(limits.deadline.count()) + " s";
  }
  if (!exchange.headersComplete) {
    return "";  // responseHeaderTimeout watches the wait for the headers
  }
  if (!exchange.windowStarted) {
    exchange.windowStarted = now;
    exchange.bytesBeforeWindow = received;
  } else if (now - *exchange.windowStarted >= limits.window) {
    if (received - exchange.bytesBeforeWindow < limits.minimumBytes) {
      return "the answer brought fewer than " + std::to_string(limits.minimumBytes) + " bytes in " +
             std::to_string(limits.window.count()) + " s";
    }
    exchange.windowStarted = now;
    exchange.bytesBeforeWindow = received;
  }
  return "";
}

// Called regularly, about once a second while nothing moves; a non-zero answer aborts.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  Exchange& exchange = exchangeOf(user);
  if (exchange.cancellation != nullptr && exchange.cancellation->cancelled()) {
    exchange.abortReason = kStopped;
    exchange.cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (exchange.handshakeStarted && !exchange.requestStarted &&
      now - *exchange.handshakeStarted > exchange.options.tlsHandshakeTimeout) {
    exchange.abortReason = "TLS handshake timeout";
    return 1;
  }
  if (exchange.requestStarted && !exchange.bodySent &&
      static_cast<std::uint64_t>(uploaded) >= exchange.request.body.size()) {
    exchange.bodySent = now;
  }
  if (exchange.bodySent && !exchange.headersComplete &&
      now - *exchange.bodySent > exchange.options.responseHeaderTimeout) {
    exchange.abortReason = "timeout awaiting response headers";
    return 1;
  }
  if (exchange.options.answerLimits) {
    std::string broken = brokenAnswerLimit(exchange, *exchange.options.answerLimits, now,
                                           static_cast<std::uint64_t>(downloaded));
    if (!broken.empty()) {
      exchange.abortReason = std::move(broken);
      return 1;
    }
  }
  return 0;
}

// --- TLS ---

// Hands every PEM certificate of the file at `path` to `take` and returns how many there were,
// or nothing when the file cannot be opened.
std::optional<std::size_t> forEachCertificate(const std::string& path,
                                              const std::function<void(X509*)>& take) {
  std::optional<std::size_t> count;
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (file) {
    count = 0;
    while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
      take(certificate);
      X509_free(certificate);
      ++*count;
    }
  }
  ERR_clear_error();  // an unreadable file, the end of the file and duplicates leave errors
  return count;
}

void addCertificates(SSL_CTX* context, const std::string& path) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  forEachCertificate(path, [&](X509* certificate) {
    X509_STORE_add_cert(store, certificate);  // a duplicate is refused, which is fine
  });
}

// Called for each new TLS connection just before its handshake.
CURLcode onTlsContext(CURL*, void* context, void* user) {
  Exchange& exchange = exchangeOf(user);
  exchange.handshakeStarted = Clock::now();
  exchange.requestStarted = false;
  if (!exchange.options.extraCaFile.empty()) {
    addCertificates(static_cast<SSL_CTX*>(context), exchange.options.extraCaFile);
  }
  return CURLE_OK;
}

// --- request set-up ---

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool hasHeader(const Headers& headers, std::string_view lowerName) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& header) {
    return text::asciiLowerCase(header.name) == lowerName;
  });
}

// "Name:" would remove a header, so an empty value is sent as "Name;".
std::string headerLine(const Header& header) {
  return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

// A header named with an empty value ("Name:") removes one that libcurl would add itself.
HeaderList headerListFor(const Request& request) {
  curl_slist* list = nullptr;
  const auto append = [&](const std::string& line) {
    list = curl_slist_append(list, line.c_str());
  };
  for (const Header& header : request.headers) {
    append(headerLine(header));
  }
  append("Expect:");
  if (request.method == "POST" && !hasHeader(request.headers, "content-type")) {
    append("Content-Type:");  // libcurl would send a form content type
  }
  return HeaderList(list, &curl_slist_free_all);
}

struct Target {
  bool secure = false;
  std::string host;  // without the brackets of an IPv6 literal
};

std::optional<Target> targetOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<Target> target;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view name = host;
    if (name.starts_with('[') && name.ends_with(']')) {
      name = name.substr(1, name.size() - 2);
    }
    target = Target{std::string_view(scheme) == "https", std::string(name)};
  }
  curl_free(scheme);
  curl_free(host);
  return target;
}

void setConnectionOptions(CURL* handle, const TransportOptions& options, const std::string& proxy) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());  // "" means direct
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");           // so no_proxy is not read either
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 0L);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
}

void setMessageOptions(CURL* handle, const Request& request, curl_slist* headers) {
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "../"
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // bodies are passed as stored
  curl_easy_setopt(handle, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  const auto size = static_cast<curl_off_t>(request.body.size());
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, size);
  } else if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

void setCallbacks(CURL* handle, Exchange& exchange, int& socket, char* errorBuffer) {
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &onSocketOpened);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClose);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &socket);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &readBody);
  curl_easy_setopt(handle, CURLOPT_READDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &seekBody);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onRequestStart);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &exchange);
}

// "GET" becomes "Get", as in `Get "http://host/key": reason`.
std::string failureText(const Request& request, std::string_view reason) {
  std::string operation = text::asciiLowerCase(request.method);
  if (!operation.empty()) {
    operation[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(operation[0])));
  }
  return operation + " \"" + request.url + "\": " + std::string(reason);
}

// The status of the final answer once its headers are complete; 0 before.
int answeredStatus(const Exchange& exchange) {
  return exchange.headersComplete ? exchange.response.status : 0;
}

}  // namespace

Status checkExtraCaFile(const std::string& path) {
  if (path.empty()) {
    return ok();
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return fail("SSL_CERT_FILE " + path + " is a directory, not a file of PEM certificates");
  }
  if (forEachCertificate(path, [](X509*) {}) == std::optional<std::size_t>(0)) {
    return fail("SSL_CERT_FILE " + path + " holds no PEM certificate");
  }
  return ok();
}

std::string Response::header(std::string_view lowerName) const {
  for (const Header& entry : headers) {
    if (entry.name == lowerName) {
      return entry.value;
    }
  }
  return "";
}

std::optional<std::uint64_t> Response::contentLength() const {
  const std::string text = header("content-length");
  std::uint64_t length = 0;
  const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || parsed != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return length;
}

void initTransport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Connection::Connection(TransportOptions options, const os::Cancellation* cancellation)
    : options_(std::move(options)), cancellation_(cancellation) {
  initTransport();
  handle_ = curl_easy_init();
}

Connection::~Connection() {
  curl_easy_cleanup(handle_);
}

Result<Response, TransportFailure> Connection::perform(const Request& request, const BodySink* sink,
                                                       const HeadersSeen* headersSeen) {
  const std::optional<Target> target = targetOf(request.url);
  if (!target || handle_ == nullptr) {
    return std::unexpected(TransportFailure{
        .message = failureText(request, target ? "no curl handle" : "malformed URL"),
        .repeatable = false});
  }
  if (cancellation_ != nullptr && cancellation_->cancelled()) {
    return std::unexpected(TransportFailure{failureText(request, kStopped), false, true, 0});
  }
  CURL* handle = handle_;
  Exchange exchange{request, sink, headersSeen, options_, cancellation_, &socket_};
  char errorBuffer[CURL_ERROR_SIZE] = "";
  const HeaderList headers = headerListFor(request);
  curl_easy_reset(handle);  // clears the last exchange's options; live connections stay
  setConnectionOptions(handle, options_, proxyFor(options_.proxies, target->secure, target->host));
  setMessageOptions(handle, request, headers.get());
  setCallbacks(handle, exchange, socket_, errorBuffer);

  const CURLcode code = curl_easy_perform(handle);
  long connects = 0;
  curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
  connectionsOpened_ += static_cast<std::uint64_t>(connects);

  if (exchange.sinkFailure) {
    return std::unexpected(TransportFailure{exchange.sinkFailure->message, true, false,
                                            exchange.bodyBytesDelivered, answeredStatus(exchange)});
  }
  if (code == CURLE_WRITE_ERROR && exchange.response.bodyCut) {
    return std::move(exchange.response);
  }
  if (code != CURLE_OK) {
    const std::string reason = !exchange.abortReason.empty() ? exchange.abortReason
                               : errorBuffer[0] != '\0'      ? std::string(errorBuffer)
                                                             : curl_easy_strerror(code);
    const bool refusedAnswer = code == CURLE_WRITE_ERROR && !exchange.abortReason.empty();
    return std::unexpected(
        TransportFailure{.message = failureText(request, reason),
                         .cancelled = exchange.cancelled,
                         .bodyBytesDelivered = exchange.bodyBytesDelivered,
                         .answerStatus = answeredStatus(exchange),
                         .repeatable = code != CURLE_URL_MALFORMAT && !refusedAnswer});
  }
  return std::move(exchange.response);
}

}  // namespace store
