// Decodes one listen-stream line as a notification. Beyond not crashing: decoding is unaffected by
// whitespace around the document, as the stream's blanks and CR LF endings put there, and the heap
// it takes grows with the line by a small factor only, however many records or levels the line
// holds and on every error path (a line may hold 4 MiB, and the service lives within 32 MiB); an
// error's message is at most 1 KiB, since text from the line is cut in it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "check.h"
#include "events/notification.h"
#include "heap.h"

namespace {

using namespace events;

auto fields(const Identity& i) {
  return std::tie(i.principalId);
}
auto fields(const BucketInfo& b) {
  return std::tuple_cat(std::tie(b.name, b.arn), fields(b.ownerIdentity));
}
auto fields(const ObjectInfo& o) {
  return std::tie(o.key, o.size, o.eTag, o.contentType, o.versionId, o.sequencer, o.userMetadata);
}
auto fields(const S3Entity& s) {
  return std::tuple_cat(std::tie(s.s3SchemaVersion, s.configurationId), fields(s.bucket),
                        fields(s.object));
}
auto fields(const Source& s) {
  return std::tie(s.host, s.port, s.userAgent);
}
auto fields(const EventRecord& r) {
  return std::tuple_cat(std::tie(r.eventVersion, r.eventSource, r.awsRegion, r.eventTime,
                                 r.eventName, r.requestParameters, r.responseElements),
                        fields(r.userIdentity), fields(r.s3), fields(r.source));
}

// Decodes `line` and checks that the heap grew by at most four times its size and 2 MiB.
Result<Notification> decodeInBoundedMemory(std::string_view line) {
  std::optional<Result<Notification>> decoded;
  const std::int64_t peak = fuzz_heap::peakOf([&] { decoded = decodeNotification(line); });
  FUZZ_CHECK(peak <= static_cast<std::int64_t>(4 * line.size() + 2 * 1024 * 1024));
  return std::move(*decoded);
}

bool sameRecords(const Notification& a, const Notification& b) {
  if (a.records.size() != b.records.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    if (fields(a.records[i]) != fields(b.records[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Result<Notification> plain = decodeInBoundedMemory(line);
  if (!plain) {
    FUZZ_CHECK(!plain.error().message.empty());
    FUZZ_CHECK(plain.error().message.size() <= 1024);  // text from the line is cut
  }

  const std::string padded = " \t" + std::string(line) + " \r\n";
  const Result<Notification> wrapped = decodeInBoundedMemory(padded);
  FUZZ_CHECK(plain.has_value() == wrapped.has_value());
  if (plain) {
    FUZZ_CHECK(sameRecords(*plain, *wrapped));
  }
  return 0;
}
