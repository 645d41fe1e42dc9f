// Reads the input as the body of an S3 answer: an error document for every kind of failed status,
// an error inside a 200 answer (as CompleteMultipartUpload may send), an upload id, a bucket
// location. Properties: a failure always has a message, and code and message carry no surrounding
// whitespace; the document's code wins over the status; a body is at most one of an error, an
// InitiateMultipartUploadResult and a LocationConstraint. Then the documents the client writes,
// with the input's lines as ETags and as a region, must parse back to exactly those values.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "store/s3error.h"
#include "store/s3xml.h"

namespace {

using namespace store;

bool trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  return text.empty() || (kSpace.find(text.front()) == std::string_view::npos &&
                          kSpace.find(text.back()) == std::string_view::npos);
}

void checkFailure(const Error& failure) {
  FUZZ_CHECK(!failure.message.empty());
  FUZZ_CHECK(trimmed(failure.message));
  FUZZ_CHECK(trimmed(failure.code));
}

// The values written into a document: what an XML parser gives back unchanged (no NUL, which
// ends the text, and no CR, which XML turns into LF).
std::string writable(std::string_view text) {
  std::string value(text);
  for (char& c : value) {
    if (c == '\0' || c == '\r') {
      c = '_';
    }
  }
  return value;
}

bool parseWritten(pugi::xml_document& document, const std::string& text,
                  std::string_view rootName) {
  // Keep text that is only whitespace: an ETag or a region may be.
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  const pugi::xml_node root = document.document_element();
  return parsed && std::string_view(root.name()) == rootName &&
         std::string_view(root.attribute("xmlns").value()) ==
             "http://s3.amazonaws.com/doc/2006-03-01/";
}

void checkWrittenDocuments(std::string_view input) {
  std::vector<std::pair<int, std::string>> parts;
  for (std::size_t begin = 0; begin <= input.size() && parts.size() < 16;) {
    const std::size_t end = std::min(input.find('\n', begin), input.size());
    parts.emplace_back(static_cast<int>(parts.size()) * 9973 - 7,
                       writable(input.substr(begin, end - begin)));
    begin = end + 1;
  }
  const std::string complete = completeMultipartBody(parts);
  pugi::xml_document document;
  FUZZ_CHECK(parseWritten(document, complete, "CompleteMultipartUpload"));
  std::size_t index = 0;
  for (const pugi::xml_node part : document.document_element().children()) {
    FUZZ_CHECK(index < parts.size());
    FUZZ_CHECK(std::string_view(part.name()) == "Part");
    FUZZ_CHECK(part.child_value("PartNumber") == std::to_string(parts[index].first));
    FUZZ_CHECK(part.child_value("ETag") == parts[index].second);
    ++index;
  }
  FUZZ_CHECK(index == parts.size());

  const std::string region = writable(input);
  pugi::xml_document configuration;
  FUZZ_CHECK(parseWritten(configuration, createBucketBody(region), "CreateBucketConfiguration"));
  FUZZ_CHECK(configuration.document_element().child_value("LocationConstraint") == region);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::optional<Error> inSuccess = errorInSuccessBody(body);
  if (inSuccess) {
    checkFailure(*inSuccess);
  }
  struct Failed {
    int status;
    bool aboutObject;
  };
  for (const auto [status, aboutObject] :
       {Failed{403, false}, Failed{404, false}, Failed{404, true}, Failed{503, true},
        Failed{599, false}}) {
    const Error failure = describeFailure(status, body, aboutObject);
    checkFailure(failure);
    if (inSuccess && !inSuccess->code.empty()) {
      FUZZ_CHECK(failure.code == inSuccess->code);
    }
    if (!inSuccess) {
      const std::string_view derived = status == 403   ? "AccessDenied"
                                       : status != 404 ? ""
                                       : aboutObject   ? "NoSuchKey"
                                                       : "NoSuchBucket";
      FUZZ_CHECK(failure.code == derived);
    }
  }

  const Result<std::string> uploadId = parseUploadId(body);
  if (uploadId) {
    FUZZ_CHECK(!uploadId->empty());
  } else {
    FUZZ_CHECK(!uploadId.error().message.empty());
  }
  const Result<std::string> location = parseBucketLocation(body);
  FUZZ_CHECK(int{inSuccess.has_value()} + int{uploadId.has_value()} + int{location.has_value()} <=
             1);

  checkWrittenDocuments(body);
  return 0;
}
