// Reads the input as the body of a listing answer: a ListBucketResult page (ListObjectsV2) and a
// ListAllMyBucketsResult. Beyond not crashing: either parse takes at most twice the body and 8 MiB
// of heap, however many elements or attributes it holds (a page may hold 4 MiB); a failure has a
// message short enough for a line, whatever the body holds; a bucket name that the relaxed
// bucket-name rules refuse, the strict ones refuse too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "heap.h"
#include "store/names.h"
#include "store/s3xml.h"

namespace {

using namespace store;

constexpr std::int64_t kNodeAllowance = 8 * 1024 * 1024;

template <class Parse>
auto parsedInBoundedMemory(std::string_view body, Parse parse) {
  std::optional<decltype(parse(body))> parsed;
  const std::int64_t peak = fuzz_heap::peakOf([&] { parsed = parse(body); });
  FUZZ_CHECK(peak <= static_cast<std::int64_t>(2 * body.size()) + kNodeAllowance);
  return std::move(*parsed);
}

void checkPage(std::string_view body) {
  const Result<ObjectPage> page = parsedInBoundedMemory(body, parseObjectPage);
  if (!page) {
    FUZZ_CHECK(!page.error().message.empty());
    FUZZ_CHECK(page.error().message.size() < 1024);  // outside text is cut to fit a line
  }
}

void checkBucketNames(std::string_view body) {
  const Result<std::vector<std::string>> names = parsedInBoundedMemory(body, parseBucketNames);
  if (!names) {
    FUZZ_CHECK(!names.error().message.empty());
    return;
  }
  for (const std::string& name : *names) {
    if (!checkBucketName(name)) {
      FUZZ_CHECK(!checkBucketNameStrict(name));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkPage(body);
  checkBucketNames(body);
  return 0;
}
