/*
 * Runs a reader thread that sends the listen request and puts each decoded line of the answer, or
 * an error, into the queue that next() takes from. readStreams() repeats readOneStream(), paced by
 * pacer_, until that returns false or stopping_ is cancelled, then closes the queue. Whether
 * listening succeeded is settled once, by the first answer or failure, and awaitListening() blocks
 * until then.
 */
#include "events/subscription.h"

#include <utility>

#include "store/s3error.h"

namespace events {

namespace {

constexpr const char* kRefusal =
    "Listening for bucket notification is specific only to `minio` server endpoints";

// GET "/" for every bucket, the object-created events, no prefix or suffix filter.
store::Call listenCall() {
  store::Call call;
  call.method = "GET";
  call.query = {{"events", "s3:ObjectCreated:*"}, {"prefix", ""}, {"suffix", ""}};
  call.payloadHash = std::string(store::kEmptyPayloadHash);
  return call;
}

bool refusesListening(const store::Endpoint& endpoint) {
  const store::CloudProvider provider = store::cloudProvider(endpoint.host);
  return provider == store::CloudProvider::amazon || provider == store::CloudProvider::google;
}

}  // namespace

std::unique_ptr<Subscription> Subscription::start(store::Client& client) {
  std::unique_ptr<Subscription> subscription(new Subscription(client));
  if (refusesListening(client.endpoint())) {
    // Delivered before close(), since push() on a closed queue would drop it; the slot is still
    // empty, so this does not block.
    subscription->deliver(fail(kRefusal));
    subscription->queue_.close();
    subscription->settleListening(false);
    return subscription;
  }
  // The thread keeps a plain pointer: moving the unique_ptr leaves the object in place, and the
  // destructor joins before the members go.
  subscription->reader_ = std::thread([s = subscription.get()] { s->readStreams(); });
  return subscription;
}

Subscription::Subscription(store::Client& client)
    : client_(client), pacer_(os::Timer::system(&stopping_)) {}

void Subscription::stop() {
  stopping_.cancel();
  // Also releases a reader blocked in push() on a full slot; without it the destructor's join()
  // could wait forever.
  queue_.close();
  settleListening(false);
}

bool Subscription::awaitListening() {
  std::unique_lock lock(listeningMutex_);
  listeningSettled_.wait(lock, [&] { return listening_.has_value(); });
  return *listening_;
}

void Subscription::settleListening(bool listening) {
  {
    std::lock_guard lock(listeningMutex_);
    // The first verdict stays: once a 200 has settled true, the settleListening(false) of stop()
    // or of the reader's end changes nothing.
    if (listening_) {
      return;
    }
    listening_ = listening;
  }
  listeningSettled_.notify_all();
}

std::optional<Result<Notification>> Subscription::next() {
  // After stop(), an item left in the queue is not handed out, though pop() would still return it.
  if (stopping_.cancelled()) {
    return std::nullopt;
  }
  return queue_.pop();
}

bool Subscription::waitUntil(std::chrono::steady_clock::time_point deadline) {
  return stopping_.cancelled() || queue_.waitUntil(deadline);
}

Subscription::~Subscription() {
  stop();
  if (reader_.joinable()) {
    reader_.join();
  }
}

void Subscription::readStreams() {
  store::Connection connection(client_.transport(), &stopping_);
  while (!stopping_.cancelled()) {
    pacer_.take();
    if (!readOneStream(connection)) {
      break;
    }
  }
  queue_.close();
  settleListening(false);
}

bool Subscription::readOneStream(store::Connection& connection) {
  lines_.reset();
  std::optional<Error> overflow;
  const store::BodySink sink = [&](std::string_view bytes) -> Status {
    if (stopping_.cancelled()) {
      return fail("subscription stopped");
    }
    Status fed = lines_.feed(bytes, [&](std::string_view line) { return acceptLine(line); });
    if (!fed) {
      overflow = fed.error();
    }
    return fed;
  };

  bool streamOpened = false;
  const store::HeadersSeen answered = [&](int status) {
    streamOpened = status == 200;
    settleListening(streamOpened);
  };
  Result<store::Response> answer = client_.execute(connection, listenCall(), &sink, &answered);
  // Checked before the results, so that the error the sink returns on stopping is not delivered as
  // a stream failure.
  if (stopping_.cancelled()) {
    return false;
  }
  if (overflow) {
    deliver(std::unexpected(*overflow));
    return true;
  }
  if (!answer) {
    // A stream that broke off after its answer, before or after its first byte, is a read
    // failure and is renewed; a request that never got an answer ends it all.
    settleListening(false);
    deliver(std::unexpected(answer.error()));
    return streamOpened;
  }
  if (answer->status != 200) {
    deliver(std::unexpected(store::failureOf(*answer, false)));
    // With a 403, for example, the error is queued and false ends readStreams(), which closes the
    // queue; pop() then yields the error first and nullopt afterwards.
    return false;
  }
  Status last = lines_.finish([&](std::string_view line) { return acceptLine(line); });
  if (!last) {
    deliver(std::unexpected(last.error()));
  }
  return true;
}

Status Subscription::acceptLine(std::string_view line) {
  // A line that fails to decode becomes an error item, and returning ok keeps the stream going.
  // While the slot is full this blocks, which holds up reading.
  deliver(decodeNotification(line));
  return ok();
}

void Subscription::deliver(Result<Notification> item) {
  queue_.push(std::move(item));
}

}  // namespace events
