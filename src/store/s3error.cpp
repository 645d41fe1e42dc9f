// Error texts follow what S3 clients show: the server's message, else a fixed text.
#include "store/s3error.h"

#include <utility>

#include "store/xml_load.h"
#include "text/excerpt.h"
#include "text/trim.h"

namespace store {

namespace {

// The Message and Code of an <Error> document; nullopt when the body is not one.
std::optional<Error> parseErrorDocument(std::string_view body) {
  pugi::xml_document document;
  if (body.empty() || !loadWithin(document, body, kSmallDocumentNodeBytes)) {
    return std::nullopt;
  }
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "Error") {
    return std::nullopt;
  }
  // Cut to what a line can carry: the document may hold up to kMaxHeldBody bytes.
  return Error{text::excerpt(text::trimmed(root.child_value("Message"), text::kLineBlanks)),
               text::excerpt(text::trimmed(root.child_value("Code"), text::kLineBlanks))};
}

struct Reason {
  int status;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {200, "OK"},
    {301, "Moved Permanently"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {416, "Requested Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

std::string_view reasonPhrase(int status) {
  for (const Reason& reason : kReasons) {
    if (reason.status == status) {
      return reason.phrase;
    }
  }
  return {};
}

std::string statusLine(int status) {
  std::string line = std::to_string(status);
  if (const std::string_view phrase = reasonPhrase(status); !phrase.empty()) {
    line.append(" ").append(phrase);
  }
  return line;
}

// What clients report for an answer without a document.
std::string codeForStatus(int status, bool aboutObject) {
  switch (status) {
    case 403:
      return "AccessDenied";
    case 404:
      return aboutObject ? "NoSuchKey" : "NoSuchBucket";
    default:
      return "";
  }
}

// The text shown when the server sent no message.
std::string fixedText(const std::string& code, int status) {
  // fixed text: keep as is (the three texts below)
  if (code == "AccessDenied" || status == 403) {
    return "Access Denied.";
  }
  if (code == "NoSuchKey") {
    return "The specified key does not exist.";
  }
  if (code == "NoSuchBucket") {
    return "The specified bucket does not exist.";
  }
  return code.empty() ? statusLine(status) : code;
}

}  // namespace

Error describeFailure(int status, std::string_view body, bool aboutObject) {
  Error document = parseErrorDocument(body).value_or(Error{});
  if (document.code.empty()) {
    document.code = codeForStatus(status, aboutObject);
  }
  if (document.message.empty()) {
    document.message = fixedText(document.code, status);
  }
  return document;
}

Error failureOf(const Response& answer, bool aboutObject) {
  return describeFailure(answer.status, answer.body, aboutObject);
}

Result<Response> expectStatus(Result<Response> answer, int expected, bool aboutObject) {
  if (answer && answer->status != expected) {
    return std::unexpected(failureOf(*answer, aboutObject));
  }
  return answer;
}

std::optional<Error> errorInSuccessBody(std::string_view body) {
  std::optional<Error> document = parseErrorDocument(body);
  if (!document) {
    return std::nullopt;
  }
  if (document->message.empty()) {
    document->message = document->code.empty() ? "The server answered with an empty error document."
                                               : fixedText(document->code, 200);
  }
  return document;
}

}  // namespace store
