#include "events/notification.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "store/ascii.h"

namespace events {
namespace {

// Members keep their document order, which decides which of several matching members wins.
using Json = nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;

// Decoding writes onto the fields already there, member by member in document order: when several
// members match one field (names that differ only in case), the last one wins; a null leaves a
// string, integer or object field as it is and empties a map or the record list; an object decoded
// onto a filled one merges into it. A name repeated with exactly the same spelling is kept once by
// the parser, with its last value, at its first position.
Status decode(const Json& value, const std::string& path, std::string& out);
Status decode(const Json& value, const std::string& path, std::int64_t& out);
Status decode(const Json& value, const std::string& path, StringMap& out);
Status decode(const Json& value, const std::string& path, Identity& out);
Status decode(const Json& value, const std::string& path, BucketInfo& out);
Status decode(const Json& value, const std::string& path, ObjectInfo& out);
Status decode(const Json& value, const std::string& path, S3Entity& out);
Status decode(const Json& value, const std::string& path, Source& out);
Status decode(const Json& value, const std::string& path, EventRecord& out);
Status decode(const Json& value, const std::string& path, std::vector<EventRecord>& out);

std::unexpected<Error> decodeError(const std::string& reason) {
  return fail("cannot decode notification: " + reason);
}

// One member of an object: its name in the document and how its value lands in the field.
struct Member {
  std::string_view name;
  std::function<Status(const Json& value, const std::string& path)> decodeOnto;
};

template <class Field>
Member member(std::string_view name, Field& field) {
  return {name, [&field](const Json& value, const std::string& path) {
            return decode(value, path, field);
          }};
}

std::string childPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string describe(const Json& value) {
  return value.is_number() ? "number " + value.dump() : value.type_name();
}

Status wrongType(const std::string& path, std::string_view expected, const Json& value) {
  const std::string where = path.empty() ? "" : path + ": ";
  return fail(where + "expected " + std::string(expected) + ", got " + describe(value));
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return store::asciiLower(x) == store::asciiLower(y); });
}

Status decodeObject(const Json& value, const std::string& path,
                    std::initializer_list<Member> members) {
  if (value.is_null()) {
    return ok();
  }
  if (!value.is_object()) {
    return wrongType(path, "an object", value);
  }
  for (const auto& [name, item] : value.items()) {
    const auto match = std::ranges::find_if(
        members, [&](const Member& m) { return equalsIgnoringAsciiCase(m.name, name); });
    if (match == members.end()) {
      continue;
    }
    if (Status decoded = match->decodeOnto(item, childPath(path, match->name)); !decoded) {
      return decoded;
    }
  }
  return ok();
}

Status decode(const Json& value, const std::string& path, std::string& out) {
  if (value.is_null()) {
    return ok();
  }
  if (!value.is_string()) {
    return wrongType(path, "a string", value);
  }
  out = value.get<std::string>();
  return ok();
}

// An integer literal within the signed 64-bit range; fractions, exponents and larger literals
// parse as floating point and do not count.
bool fitsInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

Status decode(const Json& value, const std::string& path, std::int64_t& out) {
  if (value.is_null()) {
    return ok();
  }
  if (!fitsInt64(value)) {
    return wrongType(path, "a 64-bit integer", value);
  }
  out = value.get<std::int64_t>();
  return ok();
}

// Each entry decodes onto a fresh string, so a null value gives an entry with an empty value.
Status decode(const Json& value, const std::string& path, StringMap& out) {
  if (value.is_null()) {
    out.clear();
    return ok();
  }
  if (!value.is_object()) {
    return wrongType(path, "an object", value);
  }
  for (const auto& [key, item] : value.items()) {
    std::string text;
    if (Status decoded = decode(item, childPath(path, key), text); !decoded) {
      return decoded;
    }
    out.insert_or_assign(key, std::move(text));
  }
  return ok();
}

Status decode(const Json& value, const std::string& path, Identity& out) {
  return decodeObject(value, path, {member("principalId", out.principalId)});
}

Status decode(const Json& value, const std::string& path, BucketInfo& out) {
  return decodeObject(value, path,
                      {member("name", out.name), member("ownerIdentity", out.ownerIdentity),
                       member("arn", out.arn)});
}

Status decode(const Json& value, const std::string& path, ObjectInfo& out) {
  return decodeObject(
      value, path,
      {member("key", out.key), member("size", out.size), member("eTag", out.eTag),
       member("contentType", out.contentType), member("userMetadata", out.userMetadata),
       member("versionId", out.versionId), member("sequencer", out.sequencer)});
}

Status decode(const Json& value, const std::string& path, S3Entity& out) {
  return decodeObject(value, path,
                      {member("s3SchemaVersion", out.s3SchemaVersion),
                       member("configurationId", out.configurationId), member("bucket", out.bucket),
                       member("object", out.object)});
}

Status decode(const Json& value, const std::string& path, Source& out) {
  return decodeObject(
      value, path,
      {member("host", out.host), member("port", out.port), member("userAgent", out.userAgent)});
}

Status decode(const Json& value, const std::string& path, EventRecord& out) {
  return decodeObject(
      value, path,
      {member("eventVersion", out.eventVersion), member("eventSource", out.eventSource),
       member("awsRegion", out.awsRegion), member("eventTime", out.eventTime),
       member("eventName", out.eventName), member("userIdentity", out.userIdentity),
       member("requestParameters", out.requestParameters),
       member("responseElements", out.responseElements), member("s3", out.s3),
       member("source", out.source)});
}

// Elements decode onto the records already at their index; the list takes the array's length.
Status decode(const Json& value, const std::string& path, std::vector<EventRecord>& out) {
  if (value.is_null()) {
    out.clear();
    return ok();
  }
  if (!value.is_array()) {
    return wrongType(path, "an array", value);
  }
  out.resize(value.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (Status decoded = decode(value[i], path + "[" + std::to_string(i) + "]", out[i]); !decoded) {
      return decoded;
    }
  }
  return ok();
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const Json::exception& e) {
  const std::string_view text = e.what();
  const auto tagEnd = text.find("] ");
  return std::string(tagEnd == std::string_view::npos ? text : text.substr(tagEnd + 2));
}

}  // namespace

Result<Notification> decodeNotification(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return decodeError("unexpected end of JSON input");
  }
  // A UTF-8 byte order mark is not JSON, but the parser skips one at the very start.
  if (line.starts_with("\xEF\xBB\xBF")) {
    return decodeError(
        "parse error at line 1, column 1: syntax error while parsing value - unexpected byte "
        "order mark");
  }
  Json document;
  try {
    document = Json::parse(line);
  } catch (const Json::exception& e) {
    return decodeError(parserMessage(e));
  }
  Notification notification;
  if (Status decoded = decodeObject(document, "", {member("Records", notification.records)});
      !decoded) {
    return decodeError(decoded.error().message);
  }
  return notification;
}

}  // namespace events
