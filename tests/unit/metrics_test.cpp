#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "metrics/exposition.h"
#include "metrics/server.h"
#include "os/unique_fd.h"

namespace {

TEST(PrometheusText, EveryFamilyWithItsTypeAndTheUsualLabelsAtZero) {
  metrics::Snapshot counts;
  counts.objectsMoved = 3;
  counts.bytesUploaded = 4096;
  counts.failures = {{"upload", 2}, {"odd\"kind\\\n", 1}};
  counts.retries = {{"target", 5}};
  counts.inFlight = {{"b/x", 10, 4}, {"b/y", std::nullopt, 3}};
  counts.lastMove = std::chrono::system_clock::time_point(std::chrono::seconds(1798617845));
  counts.listening = true;
  counts.keyExpiry = std::chrono::system_clock::time_point(std::chrono::seconds(1830153600));
  metrics::ProcessFigures process;
  process.residentBytes = 14 * 1024 * 1024;
  process.openFds = 9;
  process.startTimeSeconds = 1798617000.5;
  const std::string text = metrics::prometheusText(counts, process);
  for (const std::string line : {
           "# TYPE sealrelay_objects_moved_total counter\nsealrelay_objects_moved_total 3\n",
           "sealrelay_uploaded_bytes_total 4096\n",
           "sealrelay_upload_failures_total{kind=\"bucket\"} 0\n",
           "sealrelay_upload_failures_total{kind=\"upload\"} 2\n",
           "sealrelay_upload_failures_total{kind=\"odd\\\"kind\\\\\\n\"} 1\n",
           "sealrelay_objects_skipped_total{reason=\"already_encrypted\"} 0\n",
           "sealrelay_retries_total{store=\"local\"} 0\nsealrelay_retries_total{store=\"target\"} "
           "5\n",
           "sealrelay_sweeps_total{outcome=\"failed\"} 0\n",
           "# TYPE sealrelay_objects_in_flight gauge\nsealrelay_objects_in_flight 2\n",
           "# TYPE sealrelay_in_flight_read_bytes gauge\nsealrelay_in_flight_read_bytes 7\n",
           "# TYPE sealrelay_in_flight_size_bytes gauge\nsealrelay_in_flight_size_bytes 10\n",
           "sealrelay_last_move_timestamp_seconds 1798617845\n",
           "sealrelay_subscription_up 1\n",
           "# TYPE sealrelay_recipient_key_expiry_timestamp_seconds gauge\n"
           "sealrelay_recipient_key_expiry_timestamp_seconds 1830153600\n",
           "process_resident_memory_bytes 14680064\n",
           "process_open_fds 9\n",
           "process_start_time_seconds 1798617000.5\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("process_cpu_seconds_total"), std::string::npos) << "absent figures";
  EXPECT_EQ(metrics::prometheusText({}, {}).find("sealrelay_recipient_key_expiry"),
            std::string::npos)
      << "a key that does not expire";
  EXPECT_NE(metrics::prometheusText({}, {}).find("sealrelay_last_move_timestamp_seconds 0\n"),
            std::string::npos);
}

// One HTTP/1.0 exchange with the server on loopback: the whole answer as it came.
std::string httpExchange(std::uint16_t port, const std::string& request) {
  const os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "connect failed";
  }
  if (::write(fd.get(), request.data(), request.size()) !=
      static_cast<ssize_t>(request.size())) {  // a short request goes in one write on loopback
    return "write failed";
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string get(std::uint16_t port, const std::string& path, const std::string& method = "GET") {
  return httpExchange(port, method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

TEST(MetricsServer, ServesMetricsAndHealthAndNothingElse) {
  std::atomic<bool> healthy = false;
  auto server = metrics::Server::start(
      {"127.0.0.1", 0},
      {[] { return std::string("sealrelay_up 1\n"); }, [&healthy] { return healthy.load(); }});
  ASSERT_TRUE(server) << server.error().message;
  const std::uint16_t port = (*server)->port();
  ASSERT_NE(port, 0);

  const std::string metrics = get(port, "/metrics");
  EXPECT_TRUE(metrics.starts_with("HTTP/1.0 200") || metrics.starts_with("HTTP/1.1 200"))
      << metrics;
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << metrics;
  EXPECT_TRUE(metrics.ends_with("\r\n\r\nsealrelay_up 1\n")) << metrics;

  EXPECT_NE(get(port, "/healthz").find(" 503 "), std::string::npos);
  healthy = true;
  EXPECT_NE(get(port, "/healthz").find(" 200 "), std::string::npos);
  EXPECT_NE(get(port, "/").find(" 404 "), std::string::npos);
  EXPECT_NE(get(port, "/metrics/x").find(" 404 "), std::string::npos);
  EXPECT_NE(get(port, "/metrics", "DELETE").find(" 405 "), std::string::npos);
}

// A client that sends the start of a request and then a header byte every 100 ms, never ending
// it; `cut()` waits (at most 60 s) for the server to end the connection and says whether it did.
class Trickler {
 public:
  explicit Trickler(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string start = "GET /healthz HTTP/1.1\r\nX-Slow: ";
    connected_ = connected_ && ::write(fd_.get(), start.data(), start.size()) > 0;
  }

  bool cut() {
    for (int i = 0; connected_ && i < 600; ++i) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        char byte = 0;
        return ::recv(fd_.get(), &byte, 1, 0) <= 0;  // the end of the stream, or a reset
      }
      if (::send(fd_.get(), "x", 1, MSG_NOSIGNAL) != 1) {
        return true;
      }
    }
    return false;
  }

 private:
  os::UniqueFd fd_;
  bool connected_ = false;
};

TEST(MetricsServer, ClientsTricklingARequestAreCutAtTheDeadlineAndTheirPlacesServeAgain) {
  auto server = metrics::Server::start(
      {"127.0.0.1", 0}, {[] { return std::string(); }, [] { return true; }},
      {.connections = 2, .idle = std::chrono::seconds(30), .request = std::chrono::seconds(1)});
  ASSERT_TRUE(server) << server.error().message;
  const std::uint16_t port = (*server)->port();
  // Both places held; an idle timeout never ends them, since a byte comes every 100 ms.
  Trickler first(port);
  Trickler second(port);
  std::jthread other([&second] { EXPECT_TRUE(second.cut()); });
  EXPECT_TRUE(first.cut());
  other.join();
  EXPECT_NE(get(port, "/healthz").find(" 200 "), std::string::npos);
}

TEST(MetricsServer, AnAddressInUseIsRefusedWithItsReason) {
  auto first =
      metrics::Server::start({"127.0.0.1", 0}, {[] { return std::string(); }, [] { return true; }});
  ASSERT_TRUE(first);
  const std::uint16_t port = (*first)->port();
  auto second = metrics::Server::start({"127.0.0.1", port},
                                       {[] { return std::string(); }, [] { return true; }});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  auto other = metrics::Server::start({"192.0.2.1", 9464},
                                      {[] { return std::string(); }, [] { return true; }});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "cannot listen on 192.0.2.1:9464: Cannot assign requested address");
}

}  // namespace
