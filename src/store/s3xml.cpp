// Reading with pugixml; writing by hand, since the documents are small and fixed in shape.
#include "store/s3xml.h"

#include <pugixml.hpp>

namespace store {

namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The root element of `body`, which must be named `rootName`; `document` owns it.
Result<pugi::xml_node> rootElement(pugi::xml_document& document, std::string_view body,
                                   std::string_view rootName) {
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
  const pugi::xml_node root = document.document_element();
  if (!parsed || std::string_view(root.name()) != rootName) {
    return fail("the server's answer is not a " + std::string(rootName) + " document");
  }
  return root;
}

std::string xmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string element(std::string_view name, std::string_view escapedContent) {
  std::string text;
  text.append("<").append(name).append(">").append(escapedContent);
  text.append("</").append(name).append(">");
  return text;
}

std::string rootElementText(std::string_view name, std::string_view escapedContent) {
  std::string text;
  text.append("<").append(name).append(" xmlns=\"").append(kS3Namespace).append("\">");
  text.append(escapedContent).append("</").append(name).append(">");
  return text;
}

}  // namespace

Result<std::string> parseUploadId(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root = rootElement(document, body, "InitiateMultipartUploadResult");
  if (!root) {
    return std::unexpected(root.error());
  }
  const std::string uploadId = root->child_value("UploadId");
  if (uploadId.empty()) {
    return fail("the server's InitiateMultipartUploadResult carries no UploadId");
  }
  return uploadId;
}

std::string completeMultipartBody(const std::vector<std::pair<int, std::string>>& parts) {
  std::string content;
  for (const auto& [number, etag] : parts) {
    content += element(
        "Part", element("PartNumber", std::to_string(number)) + element("ETag", xmlEscaped(etag)));
  }
  return rootElementText("CompleteMultipartUpload", content);
}

std::string createBucketBody(std::string_view region) {
  return rootElementText("CreateBucketConfiguration",
                         element("LocationConstraint", xmlEscaped(region)));
}

Result<std::string> parseBucketLocation(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root = rootElement(document, body, "LocationConstraint");
  if (!root) {
    return std::unexpected(root.error());
  }
  return std::string(root->text().get());
}

}  // namespace store
