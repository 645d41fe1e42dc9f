// The connection's retry of its requests, against a real nats-server: a request that finds no
// responder yet is tried again until one answers, each retry told; one the server refuses for
// good is not.
#include "events/jetstream/nats_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nats_support.h"

namespace events {
namespace {

// The retries a connection told.
class Notes {
 public:
  // The observer keeps a pointer to this object, so the Notes must outlive the connection it is
  // given to; both tests declare theirs before opening one.
  os::RetryObserver observer() {
    return [this](const os::RetryNote& note) {
      std::lock_guard lock(mutex_);
      notes_.push_back(note);
    };
  }
  std::vector<os::RetryNote> taken() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  std::mutex mutex_;
  std::vector<os::RetryNote> notes_;
};

// Answers every request on its subject with "here".
void answer(natsConnection* connection, natsSubscription* /*subscription*/, natsMsg* message,
            void* /*closure*/) {
  // The answer goes to the reply subject that the request carries. A failed publish is dropped
  // here and shows up as a timeout at the asker.
  static_cast<void>(natsConnection_PublishString(connection, natsMsg_GetReply(message), "here"));
  natsMsg_Destroy(message);
}

TEST(NatsRequests, ARequestWithoutAResponderYetIsTriedAgainUntilOneAnswers) {
  const NatsOptions options = testOptions();
  Notes notes;
  auto opened = NatsConnection::open(options, nullptr, notes.observer());
  ASSERT_TRUE(opened) << opened.error().message;
  const NatsConnection& connection = **opened;
  const std::unique_ptr<NatsConnection> responder = connect(options);
  ASSERT_TRUE(responder);
  const std::string subject = uniqueName("late-responder");

  // The responder comes a little after the first attempt.
  OwnedSubscription subscription;
  // The thread works on the test's locals by reference, so nothing between here and join() may
  // return early: leaving the scope with the thread still joinable would end the program.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(natsConnection_Subscribe(filled(subscription), responder->connection(),
                                       subject.c_str(), answer, nullptr),
              NATS_OK);
    // The flush waits for the server's reply, so the subscription is known there once it returns.
    EXPECT_EQ(natsConnection_Flush(responder->connection()), NATS_OK);
  });
  std::string answered;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = connection.retried(
      "asking the late responder",
      [&](jsErrCode& /*unused*/) {
        OwnedMessage reply;
        // With no subscriber the server answers "no responders" at once, so an early attempt fails
        // well before its 1,000 ms are up.
        const natsStatus asked = natsConnection_RequestString(
            filled(reply), connection.connection(), subject.c_str(), "where are you", 1'000);
        if (asked == NATS_OK) {
          answered = natsMsg_GetData(reply.get());
        }
        return asked;
      },
      code);
  late.join();
  EXPECT_EQ(status, NATS_OK);
  EXPECT_EQ(answered, "here");
  const std::vector<os::RetryNote> told = notes.taken();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front().method, "REQUEST");
  EXPECT_EQ(told.front().url, printableServers(options.servers));
  // The first attempt is not told; the notes begin with the retry, which counts as attempt 2.
  EXPECT_EQ(told.front().attempt, 2);
  EXPECT_EQ(told.front().reason, "asking the late responder: No responders available for request");
}

TEST(NatsRequests, AStreamThatDoesNotExistIsToldAtOnceWithoutARetry) {
  const NatsOptions options = testOptions();
  Notes notes;
  auto opened = NatsConnection::open(options, nullptr, notes.observer());
  ASSERT_TRUE(opened) << opened.error().message;
  const NatsConnection& connection = **opened;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = connection.retried(
      "asking for the stream",
      [&](jsErrCode& asked) {
        OwnedStreamInfo info;
        // The stream's name is fresh and makeStream() was not called for it, so the server has
        // none to describe. Its JetStream error code comes back through `asked` into `code`.
        return js_GetStreamInfo(filled(info), connection.jetStream(), options.stream.c_str(),
                                nullptr, &asked);
      },
      code);
  EXPECT_EQ(status, NATS_NOT_FOUND);
  EXPECT_EQ(code, JSStreamNotFoundErr);
  EXPECT_TRUE(notes.taken().empty());
}

}  // namespace
}  // namespace events
