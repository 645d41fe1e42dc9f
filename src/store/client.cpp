// Client construction, addressing, signing, region lookup and the retry loop every call shares.
#include "store/client.h"

#include <chrono>
#include <optional>

#include "store/names.h"
#include "store/retryable.h"
#include "store/s3error.h"
#include "store/s3xml.h"

namespace store {

namespace {

bool isRetryableAnswer(const Response& answer) {
  if (isRetryableStatus(answer.status)) {
    return true;
  }
  if (answer.status >= 300) {
    return isRetryableCode(describeFailure(answer.status, answer.body, false).code);
  }
  // CompleteMultipartUpload may answer 200 and still carry an error document.
  if (answer.body.find("<Error>") != std::string::npos) {
    std::optional<Error> failure = errorInSuccessBody(answer.body);
    return failure && isRetryableCode(failure->code);
  }
  return false;
}

}  // namespace

Call objectCall(std::string method, std::string_view bucket, std::string_view key,
                const VersionId& version) {
  Call call;
  call.method = std::move(method);
  call.bucket = bucket;
  call.key = key;
  if (version) {
    call.query.emplace_back("versionId", *version);
  }
  return call;
}

Result<std::unique_ptr<Client>> Client::create(const ClientOptions& options) {
  Result<Endpoint> endpoint = parseEndpoint(options.endpoint, options.secure);
  if (!endpoint) {
    return std::unexpected(endpoint.error());
  }
  // What would otherwise go into every request's headers unchecked, and the trust TLS relies on.
  const std::string keysOf = " for " + options.endpoint;
  for (const Status& check :
       {checkRegionName(options.region), checkCredential(options.accessKey, "access key" + keysOf),
        checkCredential(options.secretKey, "secret key" + keysOf),
        options.secure ? checkExtraCaFile(options.transport.extraCaFile) : ok()}) {
    if (!check) {
      return std::unexpected(check.error());
    }
  }
  Credentials credentials{options.accessKey, options.secretKey};
  return std::unique_ptr<Client>(new Client(std::move(*endpoint), std::move(credentials), options));
}

Client::Client(Endpoint endpoint, Credentials credentials, const ClientOptions& options)
    : endpoint_(std::move(endpoint)),
      credentials_(std::move(credentials)),
      region_(options.region),
      transport_(options.transport),
      onRetry_(options.onRetry),
      attempts_(options.attempts),
      timer_(os::Timer::system(options.giveUp)),
      connection_(transport_, options.giveUp) {}

Request Client::buildRequest(const Call& call, const std::string& region) const {
  const Address address = addressFor(endpoint_, call.bucket, call.key);
  const std::string query = canonicalQuery(call.query);

  Request request;
  request.method = call.method;
  request.url = std::string(endpoint_.secure ? "https://" : "http://") + address.hostHeader +
                address.path + (query.empty() ? "" : "?" + query);
  request.body = call.body;
  request.headers = call.headers;
  if (credentials_.anonymous()) {
    return request;
  }
  const std::string payloadHash =
      !call.payloadHash.empty() ? call.payloadHash : sha256Hex(call.body.bytes);
  const std::string date = amzDate(std::chrono::system_clock::now());
  request.headers.push_back({"host", address.hostHeader});
  signRequest(credentials_,
              SignedRequestParts{call.method, address.path, query, payloadHash, region, date},
              request.headers);
  return request;
}

std::string Client::regionFor(Connection& connection, const std::string& bucket) {
  if (!region_.empty()) {
    return region_;
  }
  if (bucket.empty()) {
    return std::string(kDefaultRegion);
  }
  {
    os::MutexLock lock(locationsMutex_);
    auto known = locations_.find(bucket);
    if (known != locations_.end()) {
      return known->second;
    }
  }
  // Asked once, without retries; a failed answer is not remembered, so the next call asks again.
  Call call;
  call.method = "GET";
  call.bucket = bucket;
  call.query = {{"location", ""}};
  auto answer = connection.perform(buildRequest(call, std::string(kDefaultRegion)));
  if (!answer || answer->status != 200) {
    return std::string(kDefaultRegion);
  }
  // An answer that is no plain region name is not signed for (it could add headers).
  Result<std::string> location = parseBucketLocation(answer->body);
  if (!location || !checkRegionName(*location)) {
    return std::string(kDefaultRegion);
  }
  const std::string region = location->empty() ? std::string(kDefaultRegion) : *location;
  os::MutexLock lock(locationsMutex_);
  locations_[bucket] = region;
  return region;
}

Result<Response> Client::execute(Connection& connection, const Call& call, const BodySink* sink,
                                 const HeadersSeen* headersSeen) {
  const std::string region = regionFor(connection, call.bucket);
  const os::Timer pauses =
      &connection == &connection_ ? timer_ : os::Timer::system(connection.cancellation());
  std::optional<Result<Response>> outcome;
  std::string url;
  const os::PauseNote announce = [&](int attempt, std::chrono::milliseconds pause) {
    const std::string reason =
        !*outcome
            ? outcome->error().message
            : describeFailure((*outcome)->status, (*outcome)->body, !call.key.empty()).message;
    onRetry_(os::RetryNote{call.method, url, attempt, attempts_, pause, reason});
  };
  os::runWithRetries(
      pauses,
      [&] {
        Request request = buildRequest(call, region);
        url = request.url;
        auto answer = connection.perform(request, sink, headersSeen);
        if (!answer) {
          const TransportFailure& failure = answer.error();
          outcome = fail(failure.message);
          // Only a failure to get an answer is tried again: once the headers of an answer are in, a
          // body that breaks off is the failure of this call (the server may have acted on it),
          // unless the answer's status is one that is tried again anyway. A cancelled exchange is
          // not repeated either, nor one that can never succeed.
          const bool repeatable =
              failure.repeatable && !failure.fromSink && !failure.cancelled &&
              (failure.answerStatus == 0 || isRetryableStatus(failure.answerStatus));
          return repeatable ? os::Verdict::retry : os::Verdict::done;
        }
        const bool retry = isRetryableAnswer(*answer);
        outcome = std::move(*answer);
        return retry ? os::Verdict::retry : os::Verdict::done;
      },
      onRetry_ ? announce : os::PauseNote{}, attempts_);
  return std::move(*outcome);
}

}  // namespace store
