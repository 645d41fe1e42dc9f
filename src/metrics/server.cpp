#include "metrics/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "metrics/exposition.h"
#include "os/system_error.h"

namespace metrics {

namespace {

constexpr unsigned kMaxConnections = 8;
constexpr unsigned kIdleSeconds = 10;

// A listening TCP socket on `address`, close-on-exec so that gpg never holds it.
Result<int> listenOn(const ListenAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    if (::inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr) != 1) {
      return fail("not an IP address: " + address.host);
    }
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr) != 1) {
      return fail("not an IP address: " + address.host);
    }
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(os::errorText(errno));
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, static_cast<int>(kMaxConnections)) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(os::errorText(error));
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return 0;
  }
  return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* contentType) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result answer(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*uploadData*/, size_t* /*uploadSize*/,
                  void** /*requestState*/) {
  const Answers& answers = *static_cast<const Answers*>(context);
  const std::string_view path(url);
  const std::string_view verb(method);
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  if (path != "/metrics" && path != "/healthz") {
    return reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", kPlain);
  }
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
    return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", kPlain);
  }
  if (path == "/metrics") {
    return reply(connection, MHD_HTTP_OK, answers.metrics(), kTextFormat);
  }
  return answers.healthy()
             ? reply(connection, MHD_HTTP_OK, "listening\n", kPlain)
             : reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "not listening\n", kPlain);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::start(const ListenAddress& address, Answers answers) {
  const std::string where =
      (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
      ":" + std::to_string(address.port);
  Result<int> fd = listenOn(address);
  if (!fd) {
    return fail("cannot listen on " + where + ": " + fd.error().message);
  }
  std::unique_ptr<Server> server(new Server(std::move(answers), portOf(*fd)));
  // The daemon takes the socket over and closes it when it stops.
  server->daemon_ = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &answer,
                                     &server->answers_, MHD_OPTION_LISTEN_SOCKET, *fd,
                                     MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                     MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    ::close(*fd);
    return fail("cannot listen on " + where + ": the HTTP server did not start");
  }
  return server;
}

Server::~Server() {
  MHD_stop_daemon(daemon_);
}

}  // namespace metrics
