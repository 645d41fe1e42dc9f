#include "events/listen/subscription.h"

#include <condition_variable>
#include <string>
#include <thread>
#include <utility>

#include "events/listen/line_splitter.h"
#include "events/listen/renewal_pacer.h"
#include "events/notification_queue.h"
#include "os/cancellation.h"
#include "os/mutex.h"
#include "store/client.h"
#include "store/s3error.h"

namespace events {

namespace {

// fixed text: keep as is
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

// The loop's thread and the reader thread share the queue (thread-safe), `stopping_`
// (thread-safe) and the listening state, guarded by `listeningMutex_`. The pacer, the line
// splitter and the reader's connection are the reader's; the reader thread runs readStreams() with
// everything below it.
class Subscription::Reader {
 public:
  explicit Reader(store::Client& client) : client_(client), pacer_(os::Timer::system(&stopping_)) {}

  // Refuses at once, without a request: the error is the only item.
  void refuse(std::string_view why);
  // Starts the reader thread.
  void run() {
    thread_ = std::thread([this] { readStreams(); });
  }
  void stop();
  // Stops and waits for the reader thread.
  void join();
  std::optional<Result<Event>> next();
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  bool waitForItemOr(const std::function<bool()>& ready);
  void nudge() { queue_.nudge(); }
  bool awaitListening();
  const os::Cancellation& stopping() const { return stopping_; }

 private:
  // Sends requests and reads their streams until a request fails or the subscription stops.
  void readStreams();
  // One request and its stream. False when the subscription must end.
  bool readOneStream(store::Connection& connection);
  Status acceptLine(std::string_view line);
  void deliver(Result<Notification> item);
  void settleListening(bool listening);

  store::Client& client_;
  os::Cancellation stopping_;
  RenewalPacer pacer_;
  LineSplitter lines_;
  SlotQueue<Result<Event>> queue_;
  os::Mutex listeningMutex_;
  std::condition_variable listeningSettled_;
  std::optional<bool> listening_ GUARDED_BY(listeningMutex_);  // set once
  std::optional<Error> brokenOff_;  // the reader's: why the last stream broke off, until one opens
  std::thread thread_;
};

std::unique_ptr<Subscription> Subscription::start(store::Client& client) {
  std::unique_ptr<Subscription> subscription(new Subscription(client));
  if (refusesListening(client.endpoint())) {
    subscription->reader_->refuse(kRefusal);
  } else {
    subscription->reader_->run();
  }
  return subscription;
}

Subscription::Subscription(store::Client& client) : reader_(std::make_unique<Reader>(client)) {}

Subscription::~Subscription() {
  reader_->join();
}

void Subscription::stop() {
  reader_->stop();
}

std::optional<Result<Event>> Subscription::next() {
  return reader_->next();
}

bool Subscription::waitUntil(std::chrono::steady_clock::time_point deadline) {
  return reader_->waitUntil(deadline);
}

bool Subscription::waitForItemOr(const std::function<bool()>& ready) {
  return reader_->waitForItemOr(ready);
}

void Subscription::nudge() {
  reader_->nudge();
}

const os::Cancellation& Subscription::stopping() const {
  return reader_->stopping();
}

bool Subscription::awaitListening() {
  return reader_->awaitListening();
}

void Subscription::Reader::refuse(std::string_view why) {
  deliver(fail(std::string(why)));
  queue_.close();
  settleListening(false);
}

void Subscription::Reader::stop() {
  stopping_.cancel();
  queue_.close();
  settleListening(false);
}

void Subscription::Reader::join() {
  stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool Subscription::Reader::awaitListening() {
  os::MutexLock lock(listeningMutex_);
  lock.wait(listeningSettled_, [&]() REQUIRES(listeningMutex_) { return listening_.has_value(); });
  return *listening_;
}

void Subscription::Reader::settleListening(bool listening) {
  {
    os::MutexLock lock(listeningMutex_);
    if (listening_) {
      return;
    }
    listening_ = listening;
  }
  listeningSettled_.notify_all();
}

std::optional<Result<Event>> Subscription::Reader::next() {
  if (stopping_.cancelled()) {
    return std::nullopt;
  }
  return queue_.pop();
}

bool Subscription::Reader::waitUntil(std::chrono::steady_clock::time_point deadline) {
  return stopping_.cancelled() || queue_.waitUntil(deadline);
}

bool Subscription::Reader::waitForItemOr(const std::function<bool()>& ready) {
  return stopping_.cancelled() || queue_.waitForItemOr(ready);
}

void Subscription::Reader::readStreams() {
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

bool Subscription::Reader::readOneStream(store::Connection& connection) {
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
    if (streamOpened && brokenOff_) {
      queue_.push(Event{{}, nullptr, std::exchange(brokenOff_, std::nullopt)});
    }
  };
  Result<store::Response> answer = client_.execute(connection, listenCall(), &sink, &answered);
  if (stopping_.cancelled()) {
    return false;
  }
  if (overflow) {
    deliver(std::unexpected(*overflow));
    return true;
  }
  if (!answer) {
    // A stream that broke off after it was listening (the server went away) is renewed, with
    // the request's retries, and the loop told once it listens again; a request that never got
    // its answer ends it all.
    if (streamOpened) {
      brokenOff_ = answer.error();
      return true;
    }
    settleListening(false);
    deliver(std::unexpected(answer.error()));
    return false;
  }
  if (answer->status != 200) {
    deliver(std::unexpected(store::failureOf(*answer, false)));
    return false;
  }
  Status last = lines_.finish([&](std::string_view line) { return acceptLine(line); });
  if (!last) {
    deliver(std::unexpected(last.error()));
  }
  return true;
}

Status Subscription::Reader::acceptLine(std::string_view line) {
  deliver(decodeNotification(line));
  return ok();
}

void Subscription::Reader::deliver(Result<Notification> item) {
  if (!item) {
    queue_.push(std::unexpected(item.error()));
    return;
  }
  queue_.push(Event{std::move(*item), nullptr});
}

}  // namespace events
