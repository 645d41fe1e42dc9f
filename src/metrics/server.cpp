#include "metrics/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "metrics/connection_clocks.h"
#include "metrics/exposition.h"
#include "os/mutex.h"
#include "os/system_error.h"

namespace metrics {

// Shuts down, on a thread of its own, the sockets of the connections past the whole-request
// deadline (ConnectionClocks), told of each connection by the daemon's callbacks.
class DeadlineWatch {
 public:
  explicit DeadlineWatch(std::chrono::seconds deadline);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  void opened(const void* connection, int fd);
  void answered(const void* connection);
  void closed(const void* connection);

 private:
  void run();

  os::Mutex mutex_;
  std::condition_variable wake_;
  ConnectionClocks clocks_ GUARDED_BY(mutex_);
  bool changed_ GUARDED_BY(mutex_) = false;  // a clock started since the thread last looked
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: starts once the rest is made
};

namespace {

// A listening TCP socket on `address`, close-on-exec so that gpg never holds it.
Result<int> listenOn(const ListenAddress& address, unsigned backlog) {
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
      ::listen(fd, static_cast<int>(backlog)) != 0) {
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

void onConnection(void* context, MHD_Connection* connection, void** /*socketContext*/,
                  MHD_ConnectionNotificationCode code) {
  auto& watch = *static_cast<DeadlineWatch*>(context);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    watch.closed(connection);
  } else if (const MHD_ConnectionInfo* info =
                 MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    watch.opened(connection, info->connect_fd);
  }
}

void onAnswered(void* context, MHD_Connection* connection, void** /*requestState*/,
                MHD_RequestTerminationCode /*how*/) {
  static_cast<DeadlineWatch*>(context)->answered(connection);
}

}  // namespace

DeadlineWatch::DeadlineWatch(std::chrono::seconds deadline)
    : clocks_(deadline), thread_([this] { run(); }) {}

DeadlineWatch::~DeadlineWatch() {
  {
    const os::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DeadlineWatch::opened(const void* connection, int fd) {
  const os::MutexLock lock(mutex_);
  clocks_.opened(connection, fd, ConnectionClocks::Clock::now());
  changed_ = true;
  wake_.notify_one();
}

void DeadlineWatch::answered(const void* connection) {
  const os::MutexLock lock(mutex_);
  clocks_.answered(connection, ConnectionClocks::Clock::now());
  changed_ = true;
  wake_.notify_one();
}

void DeadlineWatch::closed(const void* connection) {
  const os::MutexLock lock(mutex_);
  clocks_.closed(connection);
}

void DeadlineWatch::run() {
  os::MutexLock lock(mutex_);
  while (!stopping_) {
    // The server's thread sees the end of the stream and closes the connection; the mutex keeps
    // a socket the server has already reported closed (its number free again) from being touched.
    for (const int fd : clocks_.overdue(ConnectionClocks::Clock::now())) {
      ::shutdown(fd, SHUT_RDWR);
    }
    const auto woken = [this]()
                           REQUIRES(mutex_) { return stopping_ || std::exchange(changed_, false); };
    if (const auto next = clocks_.nextDue()) {
      lock.waitUntil(wake_, *next, woken);
    } else {
      lock.wait(wake_, woken);
    }
  }
}

Server::Server(Answers answers, std::uint16_t port, std::unique_ptr<DeadlineWatch> watch)
    : answers_(std::move(answers)), port_(port), watch_(std::move(watch)) {}

Result<std::unique_ptr<Server>> Server::start(const ListenAddress& address, Answers answers,
                                              Limits limits) {
  const std::string where =
      (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
      ":" + std::to_string(address.port);
  Result<int> fd = listenOn(address, limits.connections);
  if (!fd) {
    return fail("cannot listen on " + where + ": " + fd.error().message);
  }
  std::unique_ptr<Server> server(
      new Server(std::move(answers), portOf(*fd), std::make_unique<DeadlineWatch>(limits.request)));
  // The daemon takes the socket over and closes it when it stops. MHD_USE_AUTO waits on epoll
  // on Linux, so that sockets numbered past select's limit serve as well.
  server->daemon_ = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &answer, &server->answers_,
      MHD_OPTION_LISTEN_SOCKET, *fd, MHD_OPTION_CONNECTION_LIMIT, limits.connections,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idle.count()),
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, server->watch_.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &onAnswered, server->watch_.get(), MHD_OPTION_END);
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
