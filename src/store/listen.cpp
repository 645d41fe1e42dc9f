/*
 * Runs a long-lived request on a reader thread and hands each line of the answer, decoded, to a
 * consumer through a queue. The reader opens one stream after another over a single connection,
 * paced by a timer, and puts failures in the same queue as notifications. Both sides share the
 * queue and the stop flag; closing the queue marks the end.
 */
#include "store/listen.h"

#include <utility>

#include "store/s3error.h"

namespace store {

namespace {

constexpr const char* kRefusal =
    "Listening for bucket notification is specific only to `minio` server endpoints";

// GET "/" for every bucket, the object-created events, no prefix or suffix filter.
Call listenCall() {
  Call call;
  call.method = "GET";
  call.query = {{"events", "s3:ObjectCreated:*"}, {"prefix", ""}, {"suffix", ""}};
  call.payloadHash = std::string(kEmptyPayloadHash);
  return call;
}

bool refusesListening(const Endpoint& endpoint) {
  const CloudProvider provider = cloudProvider(endpoint.host);
  return provider == CloudProvider::amazon || provider == CloudProvider::google;
}

}  // namespace

// For a refused provider the failure is queued before the queue closes, and no thread starts.
// Otherwise the thread holds a bare pointer, valid because the destructor joins it.
std::unique_ptr<Subscription> Subscription::start(Client& client, Timer pacing) {
  std::unique_ptr<Subscription> subscription(new Subscription(client, std::move(pacing)));
  if (refusesListening(client.endpoint())) {
    subscription->deliver(fail(kRefusal));
    subscription->queue_.close();
    return subscription;
  }
  subscription->reader_ = std::thread([s = subscription.get()] { s->readStreams(); });
  return subscription;
}

Subscription::Subscription(Client& client, Timer pacing)
    : client_(client), pacer_(std::move(pacing)) {}

void Subscription::stop() {
  stopping_ = true;
  queue_.close();
}

// Once stopped, items still queued are no longer handed out.
std::optional<Result<Notification>> Subscription::next() {
  if (stopping_) {
    return std::nullopt;
  }
  return queue_.pop();
}

Subscription::~Subscription() {
  stop();
  if (reader_.joinable()) {
    reader_.join();
  }
}

void Subscription::readStreams() {
  Connection connection(TransportOptions::fromEnvironment());
  while (!stopping_) {
    pacer_.take();
    if (!readOneStream(connection)) {
      break;
    }
  }
  queue_.close();
}

// Returns whether another stream should be opened. Only 2xx bytes reach the sink, so a refused
// connection gives false, while a break after the first piece gives true.
bool Subscription::readOneStream(Connection& connection) {
  lines_.reset();
  bool bytesArrived = false;
  std::optional<Error> overflow;
  const BodySink sink = [&](std::string_view bytes) -> Status {
    if (stopping_) {
      return fail("subscription stopped");
    }
    bytesArrived = true;
    Status fed = lines_.feed(bytes, [&](std::string_view line) { return acceptLine(line); });
    if (!fed) {
      overflow = fed.error();
    }
    return fed;
  };

  Result<Response> answer = client_.execute(connection, listenCall(), &sink);
  // Checked first, so that the failure our own sink raises on stopping is not delivered.
  if (stopping_) {
    return false;
  }
  // A line failure also fails the exchange, so it is handled before the answer and delivered once.
  if (overflow) {
    deliver(std::unexpected(*overflow));
    return true;
  }
  if (!answer) {
    // A stream that broke off is renewed; a request that never got an answer ends it all.
    deliver(std::unexpected(answer.error()));
    return bytesArrived;
  }
  if (answer->status != 200) {
    deliver(std::unexpected(failureOf(*answer, false)));
    return false;
  }
  Status last = lines_.finish([&](std::string_view line) { return acceptLine(line); });
  if (!last) {
    deliver(std::unexpected(last.error()));
  }
  return true;
}

Status Subscription::acceptLine(std::string_view line) {
  deliver(decodeNotification(line));
  return ok();
}

void Subscription::deliver(Result<Notification> item) {
  queue_.push(std::move(item));
}

}  // namespace store
