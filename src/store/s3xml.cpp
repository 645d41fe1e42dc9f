// Reading with pugixml; writing by hand, since the documents are small and fixed in shape.
#include "store/s3xml.h"

#include <optional>

#include "store/xml_load.h"
#include "text/excerpt.h"
#include "text/query_escape.h"

namespace store {

namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The node memory a listing may take: a page of 1,000 keys, each with a dozen elements and the
// blanks between them, takes about 3 MiB, a list of the 12,000 buckets that fit 1 MiB about 5.
constexpr std::size_t kListingNodeBytes = 8 * 1024 * 1024;

// The root element of `body`, which must be named `rootName`; `document` owns it. The document may
// take `nodeBytes` of memory besides a copy of the body.
Result<pugi::xml_node> rootElement(pugi::xml_document& document, std::string_view body,
                                   std::string_view rootName,
                                   std::size_t nodeBytes = kSmallDocumentNodeBytes,
                                   unsigned options = pugi::parse_default) {
  const pugi::xml_parse_result parsed = loadWithin(document, body, nodeBytes, options);
  if (parsed.status == pugi::status_out_of_memory) {
    return fail("the server's answer has more XML nodes than a " + std::string(rootName) +
                " document holds");
  }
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

// Names in a listing are text as sent: blank-only text is kept, and line ends stay as they are.
constexpr unsigned kNameParsing = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;

// A name of a listing answered with encoding-type=url: "+" stands for a blank, %XX for a byte.
Result<std::string> urlDecoded(std::string_view text) {
  std::optional<std::string> decoded = text::queryUnescape(text);
  if (!decoded) {
    return fail("the server's listing holds a badly encoded key: " + text::excerpt(text));
  }
  return *std::move(decoded);
}

// A name of a listing: decoded when the listing says its names are encoded, as given otherwise.
Result<std::string> listedName(std::string_view text, bool encoded) {
  return encoded ? urlDecoded(text) : Result<std::string>(std::string(text));
}

// Whether a listing's names are URL-encoded.
bool namesEncoded(const pugi::xml_node& root) {
  return std::string_view(root.child_value("EncodingType")) == "url";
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

Result<std::vector<std::string>> parseBucketNames(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root =
      rootElement(document, body, "ListAllMyBucketsResult", kListingNodeBytes);
  if (!root) {
    return std::unexpected(root.error());
  }
  std::vector<std::string> names;
  for (const pugi::xml_node bucket : root->child("Buckets").children("Bucket")) {
    names.emplace_back(bucket.child_value("Name"));
  }
  return names;
}

Result<ObjectPage> parseObjectPage(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root =
      rootElement(document, body, "ListBucketResult", kListingNodeBytes, kNameParsing);
  if (!root) {
    return std::unexpected(root.error());
  }
  ObjectPage page;
  for (const pugi::xml_node object : root->children("Contents")) {
    Result<std::string> key = listedName(object.child_value("Key"), namesEncoded(*root));
    if (key) {
      page.keys.push_back(std::move(*key));
    } else {
      page.badlyEncodedKeys.emplace_back(object.child_value("Key"));
    }
  }
  if (std::string_view(root->child_value("IsTruncated")) == "true") {
    page.nextToken = root->child_value("NextContinuationToken");
    if (page.nextToken.empty()) {
      return fail("the server's listing is truncated but names no NextContinuationToken");
    }
  }
  return page;
}

Result<VersionPage> parseVersionPage(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root =
      rootElement(document, body, "ListVersionsResult", kListingNodeBytes, kNameParsing);
  if (!root) {
    return std::unexpected(root.error());
  }
  VersionPage page;
  for (const pugi::xml_node entry : root->children()) {
    const std::string_view kind = entry.name();
    if (kind != "Version" && kind != "DeleteMarker") {
      continue;
    }
    Result<std::string> key = listedName(entry.child_value("Key"), namesEncoded(*root));
    if (!key) {
      return std::unexpected(key.error());
    }
    page.versions.push_back(
        ListedVersion{std::move(*key), entry.child_value("VersionId"), kind == "DeleteMarker"});
  }
  // The next page begins after the last entry, which NextKeyMarker and NextVersionIdMarker name
  // too; stores differ in whether NextKeyMarker is encoded, the entry's key is not in doubt.
  if (std::string_view(root->child_value("IsTruncated")) == "true") {
    if (page.versions.empty()) {
      return fail("the server's version listing is truncated but lists nothing");
    }
    page.nextKeyMarker = page.versions.back().key;
    page.nextVersionIdMarker = page.versions.back().versionId;
  }
  return page;
}

Result<std::string> parseVersioningStatus(std::string_view body) {
  pugi::xml_document document;
  Result<pugi::xml_node> root = rootElement(document, body, "VersioningConfiguration");
  if (!root) {
    return std::unexpected(root.error());
  }
  return std::string(root->child_value("Status"));
}

}  // namespace store
