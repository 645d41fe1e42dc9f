// A connection to the NATS servers of the JetStream event source, with its JetStream context:
// made once at start, kept for the process's life, and reconnected by the client library
// whenever a server goes away.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "events/jetstream/nats_handle.h"
#include "events/jetstream/nats_options.h"
#include "os/retry.h"
#include "result/result.h"

namespace os {
class Cancellation;
}

namespace events {

// Hears a line when the connection is lost and when it is back, on a thread of the client
// library's.
using ConnectionNote = std::function<void(const std::string& line)>;

// Threads: the library's calls on the connection and the context are thread-safe, so any thread
// may use them while the object lives.
class NatsConnection {
 public:
  // Connects to `options.servers`: TLS for tls:// (the system's certificates and
  // `options.extraCaFile` trusted, the certificate checked for the servers' host name), the
  // credentials file when one is given. A connection that fails as an unreachable or busy server
  // does is tried again as the store calls are (os::runWithRetries, `options.connectAttempts` in
  // all),
  // each retry told to `onRetry` as method "CONNECT" with the printable servers as URL; a
  // cancelled `giveUp` ends the pauses. After the last attempt, or at once for a failure that
  // trying again does not mend (TLS, credentials, authorization), the error says why. Once
  // connected, a lost connection is told to `onChange` ("NATS connection lost, reconnecting"), as
  // is its return ("NATS connection back at URL", the URL printable); the end of the object tells
  // nothing.
  static Result<std::unique_ptr<NatsConnection>> open(const NatsOptions& options,
                                                      const os::Cancellation* giveUp,
                                                      const os::RetryObserver& onRetry,
                                                      ConnectionNote onChange = {});

  // Closes the connection; what was published and not yet flushed is lost.
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  natsConnection* connection() const { return connection_.get(); }
  jsCtx* jetStream() const { return jetStream_.get(); }
  const NatsOptions& options() const { return options_; }

  // The error of a failed library call on this connection: `what` failed, with the status's
  // text and the library's details, any server URL in them shown in its printable form.
  Error failure(std::string_view what, natsStatus status) const;

  // Runs `call`, a library call that asks the servers something over this connection (it sets
  // the JetStream error code it is given), until it succeeds or fails in a way that trying again
  // does not mend. A failure that a server going away, restarting or not serving JetStream yet
  // causes (a timeout, no responders, a lost connection, "JetStream system temporarily
  // unavailable") is tried again as open() tries to connect (os::runWithRetries,
  // `options.connectAttempts` in all), each retry told to open()'s `onRetry` as method "REQUEST"
  // with the printable servers as URL and failure(what, status) as reason; open()'s cancelled
  // `giveUp` ends the pauses. The last status; `code` holds the last JetStream error code.
  natsStatus retried(std::string_view what, const std::function<natsStatus(jsErrCode&)>& call,
                     jsErrCode& code) const;

 private:
  // What the library's callbacks reach, at an address that stays while the connection lives.
  struct Watch {
    ConnectionNote onChange;
    std::atomic<const NatsOptions*> options = nullptr;  // set once the object exists
    std::atomic<bool> closing = false;
  };

  NatsConnection(NatsOptions options, const os::Cancellation* giveUp, os::RetryObserver onRetry,
                 std::unique_ptr<Watch> watch, OwnedConnection connection,
                 OwnedJetStream jetStream);
  static void lost(natsConnection* connection, void* watch);
  static void back(natsConnection* connection, void* watch);

  NatsOptions options_;
  const os::Cancellation* giveUp_;
  const os::RetryObserver onRetry_;
  std::unique_ptr<Watch> watch_;
  OwnedConnection connection_;
  OwnedJetStream jetStream_;  // after the connection, so that it goes first
};

// As NatsConnection::failure, for calls made before there is a connection.
Error natsFailure(std::string_view what, natsStatus status, const NatsOptions& options);

}  // namespace events
