// Decodes one listen-stream line as a notification. Beyond not crashing: decoding is unaffected by
// whitespace around the document, as the stream's blanks and CR LF endings put there, and the heap
// it takes grows with the line by a small factor only, however many records or levels the line
// holds (a line may hold 4 MiB, and the service lives within 32 MiB).
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "check.h"
#include "events/notification.h"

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

// The heap taken while `measuring` is set: what was allocated less what was released, and its
// highest value. The hooks only count, so they are safe wherever an allocation happens.
bool measuring = false;
std::int64_t heapGrowth = 0;
std::int64_t heapPeak = 0;

void onAllocation(const volatile void*, std::size_t size) {
  if (measuring) {
    heapGrowth += static_cast<std::int64_t>(size);
    heapPeak = std::max(heapPeak, heapGrowth);
  }
}

void onRelease(const volatile void* pointer) {
  if (measuring) {
    heapGrowth -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
  }
}

// Decodes `line` and checks that the heap grew by at most four times its size and 2 MiB.
Result<Notification> decodeInBoundedMemory(std::string_view line) {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(onAllocation, onRelease);
  FUZZ_CHECK(hooked);
  heapGrowth = heapPeak = 0;
  measuring = true;
  Result<Notification> decoded = decodeNotification(line);
  measuring = false;
  FUZZ_CHECK(heapPeak <= static_cast<std::int64_t>(4 * line.size() + 2 * 1024 * 1024));
  return decoded;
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
  }

  const std::string padded = " \t" + std::string(line) + " \r\n";
  const Result<Notification> wrapped = decodeInBoundedMemory(padded);
  FUZZ_CHECK(plain.has_value() == wrapped.has_value());
  if (plain) {
    FUZZ_CHECK(sameRecords(*plain, *wrapped));
  }
  return 0;
}
