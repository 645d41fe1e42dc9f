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
  // does is tried again as the store calls are (os::runWithRetries, os::kMaxAttempts in all),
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

  natsConnection* connection() const { return connection_; }
  jsCtx* jetStream() const { return jetStream_; }
  const NatsOptions& options() const { return options_; }

  // The error of a failed library call on this connection: `what` failed, with the status's
  // text and the library's details, any server URL in them shown in its printable form.
  Error failure(std::string_view what, natsStatus status) const;

 private:
  // What the library's callbacks reach, at an address that stays while the connection lives.
  struct Watch {
    ConnectionNote onChange;
    std::atomic<const NatsOptions*> options = nullptr;  // set once the object exists
    std::atomic<bool> closing = false;
  };

  NatsConnection(NatsOptions options, std::unique_ptr<Watch> watch, natsConnection* connection,
                 jsCtx* jetStream);
  static void lost(natsConnection* connection, void* watch);
  static void back(natsConnection* connection, void* watch);

  NatsOptions options_;
  std::unique_ptr<Watch> watch_;
  natsConnection* connection_;
  jsCtx* jetStream_;
};

// As NatsConnection::failure, for calls made before there is a connection.
Error natsFailure(std::string_view what, natsStatus status, const NatsOptions& options);

}  // namespace events
