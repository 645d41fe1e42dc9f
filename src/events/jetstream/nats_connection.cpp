#include "events/jetstream/nats_connection.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/timer.h"

namespace events {

namespace {

constexpr std::int64_t kConnectTimeoutMs = 10'000;
constexpr std::int64_t kReconnectWaitMs = 1'000;
constexpr std::int64_t kJetStreamWaitMs = 10'000;

// Failures that come from a server that is down, unreachable or restarting.
bool passes(natsStatus status) {
  return status == NATS_NO_SERVER || status == NATS_TIMEOUT || status == NATS_IO_ERROR ||
         status == NATS_CONNECTION_CLOSED || status == NATS_CONNECTION_DISCONNECTED ||
         status == NATS_STALE_CONNECTION;
}

// Failures of a request that a server going away, restarting or not serving JetStream yet
// causes.
bool passesRequest(natsStatus status, jsErrCode code) {
  return passes(status) || status == NATS_NO_RESPONDERS || code == JSClusterNotAvailErr;
}

// `text` with every server URL replaced by its printable form.
std::string withoutSecrets(std::string text, const NatsOptions& options) {
  for (const NatsServer& server : options.servers) {
    for (std::size_t at = text.find(server.url); !server.url.empty() && at != std::string::npos;
         at = text.find(server.url, at + server.printable.size())) {
      text.replace(at, server.url.size(), server.printable);
    }
  }
  return text;
}

// Makes `handle` from `options`; on a failure, the error.
Status configure(OwnedOptions& handle, const NatsOptions& options) {
  std::vector<const char*> urls;
  for (const NatsServer& server : options.servers) {
    urls.push_back(server.url.c_str());
  }
  natsStatus status = natsOptions_Create(filled(handle));
  natsOptions* nats = handle.get();
  const auto set = [&](std::string_view what, natsStatus result) -> Status {
    if (result != NATS_OK) {
      return std::unexpected(natsFailure(what, result, options));
    }
    return ok();
  };
  if (Status made = set("NATS client options", status); !made) {
    return made;
  }
  status = natsOptions_SetServers(nats, urls.data(), static_cast<int>(urls.size()));
  if (status == NATS_OK) {
    status = natsOptions_SetTimeout(nats, kConnectTimeoutMs);
  }
  if (status == NATS_OK) {
    status = natsOptions_SetName(nats, "sealrelay");
  }
  // Once connected, a server that goes away is waited for as long as it takes.
  if (status == NATS_OK) {
    status = natsOptions_SetMaxReconnect(nats, -1);
  }
  if (status == NATS_OK) {
    status = natsOptions_SetReconnectWait(nats, kReconnectWaitMs);
  }
  if (Status done = set("NATS client options", status); !done) {
    return done;
  }
  if (options.servers.front().secure) {
    const char* systemBundle = X509_get_default_cert_file();
    status = natsOptions_SetSecure(nats, true);
    if (status == NATS_OK && ::access(systemBundle, R_OK) == 0) {
      status = natsOptions_LoadCATrustedCertificates(nats, systemBundle);
    }
    if (status == NATS_OK && !options.extraCaFile.empty()) {
      status = natsOptions_LoadCATrustedCertificates(nats, options.extraCaFile.c_str());
    }
    if (status == NATS_OK) {
      status = natsOptions_SetExpectedHostname(nats, options.servers.front().host.c_str());
    }
    if (Status done = set("TLS for NATS", status); !done) {
      return done;
    }
  }
  if (!options.credentialsFile.empty()) {
    status =
        natsOptions_SetUserCredentialsFromFiles(nats, options.credentialsFile.c_str(), nullptr);
    if (Status done = set("LOCAL_NATS_CREDENTIALS", status); !done) {
      return done;
    }
  }
  return ok();
}

}  // namespace

Error natsFailure(std::string_view what, natsStatus status, const NatsOptions& options) {
  natsStatus last = NATS_OK;
  const char* lastError = nats_GetLastError(&last);
  std::string_view details = last == status && lastError != nullptr ? lastError : "";
  // The library puts where in its source the error arose in front: "(conn.c:2088): ".
  if (const std::size_t place = details.find("): ");
      details.starts_with('(') && place != std::string_view::npos) {
    details.remove_prefix(place + 3);
  }
  const std::string_view general = natsStatus_GetText(status);
  std::string text = std::string(what) + ": " + std::string(general);
  if (!details.empty() && details != general) {
    text += " (" + std::string(details) + ")";
  }
  return Error{withoutSecrets(std::move(text), options)};
}

Result<std::unique_ptr<NatsConnection>> NatsConnection::open(const NatsOptions& options,
                                                             const os::Cancellation* giveUp,
                                                             const os::RetryObserver& onRetry,
                                                             ConnectionNote onChange) {
  OwnedOptions handle;
  if (Status configured = configure(handle, options); !configured) {
    return std::unexpected(configured.error());
  }
  // The options the callbacks read are the object's own, made further down from `options`: the
  // pointer is set before the connection can call them.
  auto watch = std::make_unique<Watch>();
  watch->onChange = std::move(onChange);
  if (watch->onChange) {
    if (natsStatus status = natsOptions_SetDisconnectedCB(handle.get(), lost, watch.get());
        status != NATS_OK) {
      return std::unexpected(natsFailure("NATS client options", status, options));
    }
    if (natsStatus status = natsOptions_SetReconnectedCB(handle.get(), back, watch.get());
        status != NATS_OK) {
      return std::unexpected(natsFailure("NATS client options", status, options));
    }
  }
  OwnedConnection connection;
  std::optional<Error> failure;
  const std::string servers = printableServers(options.servers);
  const std::string what = "connecting to NATS at " + servers;
  os::runWithRetries(
      os::Timer::system(giveUp),
      [&] {
        const natsStatus status = natsConnection_Connect(filled(connection), handle.get());
        if (status == NATS_OK) {
          failure.reset();
          return os::Verdict::done;
        }
        failure = natsFailure(what, status, options);
        const bool stopped = giveUp != nullptr && giveUp->cancelled();
        return passes(status) && !stopped ? os::Verdict::retry : os::Verdict::done;
      },
      [&](int attempt, std::chrono::milliseconds pause) {
        if (onRetry) {
          onRetry(os::RetryNote{"CONNECT", servers, attempt, options.connectAttempts, pause,
                                failure ? failure->message : ""});
        }
      },
      options.connectAttempts);
  if (failure) {
    return std::unexpected(*failure);
  }
  jsOptions jetStreamOptions;
  jsOptions_Init(&jetStreamOptions);
  jetStreamOptions.Wait = kJetStreamWaitMs;
  OwnedJetStream jetStream;
  if (natsStatus status =
          natsConnection_JetStream(filled(jetStream), connection.get(), &jetStreamOptions);
      status != NATS_OK) {
    return std::unexpected(natsFailure("JetStream at " + servers, status, options));
  }
  return std::unique_ptr<NatsConnection>(new NatsConnection(
      options, giveUp, onRetry, std::move(watch), std::move(connection), std::move(jetStream)));
}

NatsConnection::NatsConnection(NatsOptions options, const os::Cancellation* giveUp,
                               os::RetryObserver onRetry, std::unique_ptr<Watch> watch,
                               OwnedConnection connection, OwnedJetStream jetStream)
    : options_(std::move(options)),
      giveUp_(giveUp),
      onRetry_(std::move(onRetry)),
      watch_(std::move(watch)),
      connection_(std::move(connection)),
      jetStream_(std::move(jetStream)) {
  watch_->options = &options_;
}

NatsConnection::~NatsConnection() {
  watch_->closing = true;  // the members go next, the JetStream context first
}

void NatsConnection::lost(natsConnection* /*connection*/, void* watch) {
  const Watch& seen = *static_cast<const Watch*>(watch);
  if (!seen.closing) {
    seen.onChange("NATS connection lost, reconnecting");
  }
}

void NatsConnection::back(natsConnection* connection, void* watch) {
  const Watch& seen = *static_cast<const Watch*>(watch);
  const NatsOptions* options = seen.options;
  if (seen.closing || options == nullptr) {
    return;
  }
  std::array<char, 512> url{};
  if (natsConnection_GetConnectedUrl(connection, url.data(), url.size()) != NATS_OK) {
    url[0] = '\0';
  }
  // A server the cluster told of has no user information; one of the list may.
  seen.onChange(
      withoutSecrets("NATS connection back at " + printableServers(url.data()), *options));
}

Error NatsConnection::failure(std::string_view what, natsStatus status) const {
  return natsFailure(what, status, options_);
}

natsStatus NatsConnection::retried(std::string_view what,
                                   const std::function<natsStatus(jsErrCode&)>& call,
                                   jsErrCode& code) const {
  natsStatus status = NATS_OK;
  std::string reason;
  os::runWithRetries(
      os::Timer::system(giveUp_),
      [&] {
        code = static_cast<jsErrCode>(0);
        status = call(code);
        if (status == NATS_OK) {
          return os::Verdict::done;
        }
        reason = failure(what, status).message;
        const bool stopped = giveUp_ != nullptr && giveUp_->cancelled();
        return passesRequest(status, code) && !stopped ? os::Verdict::retry : os::Verdict::done;
      },
      [&](int attempt, std::chrono::milliseconds pause) {
        if (onRetry_) {
          onRetry_(os::RetryNote{"REQUEST", printableServers(options_.servers), attempt,
                                 options_.connectAttempts, pause, reason});
        }
      },
      options_.connectAttempts);
  return status;
}

}  // namespace events
