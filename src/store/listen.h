// The subscription to a MinIO server's object-created events of all buckets (its
// listen-for-notifications extension of S3). A reader thread of its own sends the request, splits
// the streamed body into lines, decodes each into a notification and hands it over through a
// one-slot queue; it renews the request whenever a stream ends.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "result.h"
#include "store/client.h"
#include "store/line_splitter.h"
#include "store/notification.h"
#include "store/notification_queue.h"
#include "store/renewal_pacer.h"

namespace store {

class Subscription {
 public:
  // Starts listening on `client` and returns at once. For an Amazon S3 or Google Cloud Storage
  // endpoint the only item is the refusal error, and the queue is closed.
  static std::unique_ptr<Subscription> start(Client& client, Timer pacing = Timer::system());

  // Stops the reader; a stream in progress ends at its next bytes.
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Ends the subscription from any thread: next() returns nullopt from now on, even when a
  // notification is waiting.
  void stop();

  // The next notification, or the error that the reader met; nullopt once the subscription has
  // ended (after a failed request, which is delivered first as an error).
  std::optional<Result<Notification>> next();

 private:
  Subscription(Client& client, Timer pacing);

  // Sends requests and reads their streams until a request fails or the subscription stops.
  void readStreams();
  // One request and its stream. False when the subscription must end.
  bool readOneStream(Connection& connection);
  Status acceptLine(std::string_view line);
  void deliver(Result<Notification> item);

  Client& client_;
  RenewalPacer pacer_;
  LineSplitter lines_;
  NotificationQueue queue_;
  std::atomic<bool> stopping_ = false;
  std::thread reader_;
};

}  // namespace store
