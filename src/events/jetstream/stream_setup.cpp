/*
 * Looks up the configured JetStream stream and creates it when it is missing. Both public
 * functions go through askForStream, which keeps a missing stream (an empty handle) apart from a
 * failed lookup (an error). prepareStream builds a configuration only after an empty handle, so an
 * existing stream is reported with whatever settings it has.
 */
#include "events/jetstream/stream_setup.h"

#include <chrono>
#include <string>

#include "events/jetstream/nats_handle.h"

namespace events {

namespace {

constexpr std::chrono::hours kKeptFor{7 * 24};
constexpr std::chrono::minutes kDuplicateWindow{2};

using StreamInfo = NatsHandle<jsStreamInfo, jsStreamInfo_Destroy>;

// The stream's description; nullptr when it does not exist.
Result<StreamInfo> askForStream(const NatsConnection& nats) {
  const NatsOptions& options = nats.options();
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetStreamInfo(&raw, nats.jetStream(), options.stream.c_str(), nullptr, &code);
  // Owned before the checks, so every return below releases it.
  StreamInfo info(raw);
  // Absence can show in either the status or the JetStream error code.
  if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
    return StreamInfo();
  }
  if (status != NATS_OK) {
    return std::unexpected(
        nats.failure("asking for the stream " + quotedName(options.stream), status));
  }
  return info;
}

}  // namespace

Result<bool> streamExists(const NatsConnection& nats) {
  Result<StreamInfo> info = askForStream(nats);
  if (!info) {
    return std::unexpected(info.error());
  }
  // The lookup itself succeeded here; the comparison tests the handle inside the result.
  return *info != nullptr;
}

Result<PreparedStream> prepareStream(const NatsConnection& nats) {
  Result<StreamInfo> info = askForStream(nats);
  if (!info) {
    return std::unexpected(info.error());
  }
  if (*info) {
    return PreparedStream{false, (*info)->State.Msgs};
  }
  const NatsOptions& options = nats.options();
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  // The configuration holds pointers to this array and to the options' strings, which must stay
  // alive until js_AddStream returns.
  const char* subjects[] = {options.subject.c_str()};
  config.Name = options.stream.c_str();
  config.Description = "sealrelay: the local store's object events";
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Retention = js_LimitsPolicy;
  config.Discard = js_DiscardOld;
  // The field counts nanoseconds: 168 hours become 604,800,000,000,000.
  config.MaxAge = std::chrono::nanoseconds(kKeptFor).count();
  config.Duplicates = std::chrono::nanoseconds(kDuplicateWindow).count();
  config.Replicas = 1;
  jsStreamInfo* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_AddStream(&raw, nats.jetStream(), &config, nullptr, &code);
  const StreamInfo made(raw);
  if (status != NATS_OK) {
    return std::unexpected(nats.failure("making the stream " + quotedName(options.stream), status));
  }
  return PreparedStream{true, made->State.Msgs};
}

}  // namespace events
