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

// Owns a natsOptions while the connection is made.
struct OptionsHandle {
  natsOptions* options = nullptr;
  ~OptionsHandle() { natsOptions_Destroy(options); }
};

// Failures that come from a server that is down, unreachable or restarting.
bool passes(natsStatus status) {
  return status == NATS_NO_SERVER || status == NATS_TIMEOUT || status == NATS_IO_ERROR ||
         status == NATS_CONNECTION_CLOSED || status == NATS_CONNECTION_DISCONNECTED ||
         status == NATS_STALE_CONNECTION;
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

// Fills `handle` from `options`; on a failure, the error.
Status configure(OptionsHandle& handle, const NatsOptions& options) {
  std::vector<const char*> urls;
  for (const NatsServer& server : options.servers) {
    urls.push_back(server.url.c_str());
  }
  natsStatus status = natsOptions_Create(&handle.options);
  natsOptions* nats = handle.options;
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
  OptionsHandle handle;
  if (Status configured = configure(handle, options); !configured) {
    return std::unexpected(configured.error());
  }
  // The options the callbacks read are the object's own, made further down from `options`: the
  // pointer is set before the connection can call them.
  auto watch = std::make_unique<Watch>();
  watch->onChange = std::move(onChange);
  if (watch->onChange) {
    if (natsStatus status = natsOptions_SetDisconnectedCB(handle.options, lost, watch.get());
        status != NATS_OK) {
      return std::unexpected(natsFailure("NATS client options", status, options));
    }
    if (natsStatus status = natsOptions_SetReconnectedCB(handle.options, back, watch.get());
        status != NATS_OK) {
      return std::unexpected(natsFailure("NATS client options", status, options));
    }
  }
  natsConnection* connection = nullptr;
  std::optional<Error> failure;
  const std::string servers = printableServers(options.servers);
  const std::string what = "connecting to NATS at " + servers;
  os::runWithRetries(
      os::Timer::system(giveUp),
      [&] {
        const natsStatus status = natsConnection_Connect(&connection, handle.options);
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
          onRetry(os::RetryNote{"CONNECT", servers, attempt, os::kMaxAttempts, pause,
                                failure ? failure->message : ""});
        }
      });
  if (failure) {
    return std::unexpected(*failure);
  }
  jsOptions jetStreamOptions;
  jsOptions_Init(&jetStreamOptions);
  jetStreamOptions.Wait = kJetStreamWaitMs;
  jsCtx* jetStream = nullptr;
  if (natsStatus status = natsConnection_JetStream(&jetStream, connection, &jetStreamOptions);
      status != NATS_OK) {
    Error error = natsFailure("JetStream at " + servers, status, options);
    natsConnection_Destroy(connection);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<NatsConnection>(
      new NatsConnection(options, std::move(watch), connection, jetStream));
}

NatsConnection::NatsConnection(NatsOptions options, std::unique_ptr<Watch> watch,
                               natsConnection* connection, jsCtx* jetStream)
    : options_(std::move(options)),
      watch_(std::move(watch)),
      connection_(connection),
      jetStream_(jetStream) {
  watch_->options = &options_;
}

NatsConnection::~NatsConnection() {
  watch_->closing = true;
  jsCtx_Destroy(jetStream_);
  natsConnection_Destroy(connection_);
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

}  // namespace events
