#include "events/notification.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <variant>

#include "text/ascii.h"
#include "text/excerpt.h"

namespace events {
namespace {

using Json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

// The document's record list: only its first element is kept, the others are counted.
struct RecordList {
  Notification* notification;
};

// One entry of a map: the value lands under `key`. A null map checks the value only.
struct MapEntry {
  StringMap* map;
  std::string* key;
};

// Where a value of the document lands. A null pointer checks the value's type without keeping it
// (the records after the first); monostate skips the value whatever it is (unknown members).
using Slot = std::variant<std::monostate, std::string*, std::int64_t*, StringMap*, MapEntry,
                          RecordList, Identity*, BucketInfo*, ObjectInfo*, S3Entity*, Source*,
                          EventRecord*, Notification*>;

// One member of an object: its name and the field its value lands in.
struct Member {
  std::string_view name;
  Slot slot;
};

// The most members an object kind has (EventRecord's).
constexpr std::size_t kMaxMembers = 10;

// The members of one object kind, without allocating.
class Members {
 public:
  Members() = default;
  // The members of a table written in place; a table longer than kMaxMembers does not compile.
  template <std::size_t N>
  explicit Members(Member (&&members)[N]) : count_(N) {
    static_assert(N <= kMaxMembers, "an object kind with more members than kMaxMembers");
    std::ranges::move(members, items_.begin());
  }

  // The member `name` matches regardless of ASCII case; nullptr when none does.
  const Member* find(std::string_view name) const {
    const auto end = items_.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto match = std::find_if(items_.begin(), end, [&](const Member& m) {
      return std::ranges::equal(
          m.name, name, [](char x, char y) { return text::asciiLower(x) == text::asciiLower(y); });
    });
    return match == end ? nullptr : &*match;
  }

 private:
  std::array<Member, kMaxMembers> items_{};
  std::size_t count_ = 0;
};

// The field `member` of `object`, or a null pointer of the field's type when only checking.
template <class Object, class Field>
Field* field(Object* object, Field Object::*member) {
  return object == nullptr ? nullptr : &(object->*member);
}

Members membersOf(Identity* o) {
  return Members({{"principalId", field(o, &Identity::principalId)}});
}

Members membersOf(BucketInfo* o) {
  return Members({{"name", field(o, &BucketInfo::name)},
                  {"ownerIdentity", field(o, &BucketInfo::ownerIdentity)},
                  {"arn", field(o, &BucketInfo::arn)}});
}

Members membersOf(ObjectInfo* o) {
  return Members({{"key", field(o, &ObjectInfo::key)},
                  {"size", field(o, &ObjectInfo::size)},
                  {"eTag", field(o, &ObjectInfo::eTag)},
                  {"contentType", field(o, &ObjectInfo::contentType)},
                  {"userMetadata", field(o, &ObjectInfo::userMetadata)},
                  {"versionId", field(o, &ObjectInfo::versionId)},
                  {"sequencer", field(o, &ObjectInfo::sequencer)}});
}

Members membersOf(S3Entity* o) {
  return Members({{"s3SchemaVersion", field(o, &S3Entity::s3SchemaVersion)},
                  {"configurationId", field(o, &S3Entity::configurationId)},
                  {"bucket", field(o, &S3Entity::bucket)},
                  {"object", field(o, &S3Entity::object)}});
}

Members membersOf(Source* o) {
  return Members({{"host", field(o, &Source::host)},
                  {"port", field(o, &Source::port)},
                  {"userAgent", field(o, &Source::userAgent)}});
}

Members membersOf(EventRecord* o) {
  return Members({{"eventVersion", field(o, &EventRecord::eventVersion)},
                  {"eventSource", field(o, &EventRecord::eventSource)},
                  {"awsRegion", field(o, &EventRecord::awsRegion)},
                  {"eventTime", field(o, &EventRecord::eventTime)},
                  {"eventName", field(o, &EventRecord::eventName)},
                  {"userIdentity", field(o, &EventRecord::userIdentity)},
                  {"requestParameters", field(o, &EventRecord::requestParameters)},
                  {"responseElements", field(o, &EventRecord::responseElements)},
                  {"s3", field(o, &EventRecord::s3)},
                  {"source", field(o, &EventRecord::source)}});
}

Members membersOf(Notification* n) {
  return Members({{"Records", RecordList{n}}});
}

// What a slot accepts, as the error texts name it.
std::string_view expectedFor(const Slot& slot) {
  return std::visit(
      [](const auto& target) -> std::string_view {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string*> || std::is_same_v<T, MapEntry>) {
          return "a string";
        } else if constexpr (std::is_same_v<T, std::int64_t*>) {
          return "a 64-bit integer";
        } else if constexpr (std::is_same_v<T, RecordList>) {
          return "an array";
        } else {
          return "an object";
        }
      },
      slot);
}

// The value under decoding and how its path reads in an error: the parent's path followed by a
// member name, a map key or an index.
struct Target {
  Slot slot;
  const std::string* parentPath = nullptr;  // nullptr: the document itself
  std::string_view name{};
  std::optional<std::size_t> index{};

  std::string path() const {
    if (parentPath == nullptr) {
      return "";
    }
    if (index) {
      return *parentPath + "[" + std::to_string(*index) + "]";
    }
    // A map key comes from the line: cut to what a line can carry.
    const std::string shown = text::excerpt(name);
    return parentPath->empty() ? shown : *parentPath + "." + shown;
  }
};

// An open object or array of the document.
struct Frame {
  enum class Kind { object, map, records, skipped };
  Kind kind = Kind::skipped;
  std::string path{};
  Members members{};             // object: its fields
  Slot pending{};                // object: the field the next value lands in
  std::string_view name{};       // object: that field's name
  StringMap* map = nullptr;      // map: where entries land (null: checked only)
  std::string key{};             // map: the key of the next value
  Notification* notification{};  // records
  bool firstWasKept = false;     // records: a first record was there before this list
  std::size_t index = 0;         // records: the index of the next element
};

// The parser's message without its "[json.exception.parse_error.101] " tag, and with the text it
// read (from the line) cut to what a line can carry. The parser quotes it after "last read: '" or
// "parsing '", up to a closing quote at the end or before "; expected WHAT", a name of a few words
// (which may hold quotes). The text itself may hold any of these, so the end is looked for only
// where WHAT can be; whatever the message, it is cut as a whole beyond a few excerpts.
std::string parserMessage(const std::exception& e) {
  std::string_view message = e.what();
  if (const auto tagEnd = message.find("] "); tagEnd != std::string_view::npos) {
    message.remove_prefix(tagEnd + 2);
  }
  for (const std::string_view opening :
       {std::string_view("; last read: '"), std::string_view("parsing '")}) {
    const auto quoted = message.find(opening);
    if (quoted == std::string_view::npos) {
      continue;
    }
    const std::size_t start = quoted + opening.size();
    constexpr std::size_t kLongestExpected = 48;
    const std::size_t where =
        message.size() > start + kLongestExpected ? message.size() - kLongestExpected : start;
    std::size_t end = message.find("'; expected ", where);
    if (end == std::string_view::npos) {
      end = message.size() - 1;  // the closing quote
    }
    return text::excerpt(std::string(message.substr(0, start)) +
                             text::excerpt(message.substr(start, end - start)) +
                             std::string(message.substr(end)),
                         3 * text::kExcerptBytes);
  }
  return text::excerpt(message, 3 * text::kExcerptBytes);
}

// How much the parser has read since its last event.
struct ReadMeter {
  std::size_t sinceEvent = 0;
  bool exceeded = false;  // more than kMaxNotificationToken: the line ends there for the parser
};

// The line as the parser reads it: it ends early, as if the line ended there, once the parser has
// read more than kMaxNotificationToken bytes since its last event.
class MeteredReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  MeteredReader(const char* position, ReadMeter& meter) : position_(position), meter_(&meter) {}

  reference operator*() const { return *position_; }

  MeteredReader& operator++() {
    ++position_;
    if (++meter_->sinceEvent > kMaxNotificationToken) {
      meter_->exceeded = true;
    }
    return *this;
  }

  bool operator==(const MeteredReader& other) const {
    return position_ == other.position_ || meter_->exceeded;
  }

 private:
  const char* position_;
  ReadMeter* meter_;
};

// Decodes the document as the parser reads it. Values land on the fields already there, member
// by member in document order: when several members match one field (names that differ only in
// case, or the same name twice), the last one wins; a null leaves a string, integer or object
// field as it is and empties a map or the record list; an object decoded onto a filled one merges
// into it. The first wrong type is kept and the rest of the line is only parsed, so that a syntax
// error anywhere in the line is what is reported.
class Decoder final : public nlohmann::json_sax<Json> {
 public:
  Decoder(Notification& notification, ReadMeter& meter) : root_(&notification), meter_(&meter) {}

  // The error of the line, if any: a syntax error first, then nesting too deep, then the first
  // wrong type.
  std::optional<std::string> error() const {
    if (syntaxError_) {
      return syntaxError_;
    }
    if (tooDeep_) {
      return "nesting deeper than " + std::to_string(kMaxNotificationDepth) + " levels";
    }
    return typeError_;
  }

  bool null() override {
    heard();
    if (failed()) {
      return true;
    }
    const Target target = next();
    std::visit(
        [&](auto slot) {
          using T = decltype(slot);
          if constexpr (std::is_same_v<T, StringMap*>) {
            if (slot != nullptr) {
              slot->clear();
            }
          } else if constexpr (std::is_same_v<T, RecordList>) {
            slot.notification->records.clear();
            slot.notification->recordCount = 0;
          } else if constexpr (std::is_same_v<T, MapEntry>) {
            insert(target, slot.map, slot.key, "");
          }
        },
        target.slot);
    return true;
  }

  bool boolean(bool) override { return scalar("boolean"); }

  bool number_integer(number_integer_t value) override { return number(value, Json(value).dump()); }

  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar("number " + Json(value).dump());
    }
    return number(static_cast<std::int64_t>(value), Json(value).dump());
  }

  bool number_float(number_float_t value, const string_t&) override {
    return scalar("number " + Json(value).dump());
  }

  bool string(string_t& value) override {
    heard();
    if (failed()) {
      return true;
    }
    const Target target = next();
    if (auto* text = std::get_if<std::string*>(&target.slot)) {
      if (*text != nullptr && keep(target.path(), value.size())) {
        **text = std::move(value);
      }
    } else if (auto* entry = std::get_if<MapEntry>(&target.slot)) {
      insert(target, entry->map, entry->key, std::move(value));
    } else if (!std::holds_alternative<std::monostate>(target.slot)) {
      wrongType(target, "string");
    }
    return true;
  }

  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override {
    if (!deeper()) {
      return false;
    }
    if (failed()) {
      return true;
    }
    const Target target = next();
    Frame frame;
    frame.path = target.path();
    const bool opened = std::visit(
        [&](auto target) {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, std::monostate>) {
            return true;
          } else if constexpr (std::is_same_v<T, StringMap*>) {
            frame.kind = Frame::Kind::map;
            frame.map = target;
            return true;
          } else if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, std::string*> &&
                               !std::is_same_v<T, std::int64_t*>) {
            frame.kind = Frame::Kind::object;
            frame.members = membersOf(target);
            return true;
          } else {
            return false;
          }
        },
        target.slot);
    if (!opened) {
      wrongType(target, "object");
      return true;
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool key(string_t& name) override {
    heard();
    if (failed()) {
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::map) {
      frame.key = std::move(name);
    } else if (frame.kind == Frame::Kind::object) {
      const Member* member = frame.members.find(name);
      frame.pending = member == nullptr ? Slot{} : member->slot;
      frame.name = member == nullptr ? std::string_view{} : member->name;
    }
    return true;
  }

  bool end_object() override { return close(); }

  bool start_array(std::size_t) override {
    if (!deeper()) {
      return false;
    }
    if (failed()) {
      return true;
    }
    const Target target = next();
    Frame frame;
    frame.path = target.path();
    if (const auto* records = std::get_if<RecordList>(&target.slot)) {
      frame.kind = Frame::Kind::records;
      frame.notification = records->notification;
      frame.firstWasKept = !frame.notification->records.empty();
    } else if (!std::holds_alternative<std::monostate>(target.slot)) {
      wrongType(target, "array");
      return true;
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxError_ = meter_->exceeded ? "a string, number or run of blanks longer than " +
                                          std::to_string(kMaxNotificationToken) + " bytes"
                                    : parserMessage(e);
    return false;
  }

 private:
  bool failed() const { return typeError_.has_value(); }

  // The parser told of something: what it reads next is measured afresh.
  void heard() { meter_->sinceEvent = 0; }

  // Enters one more level; false (and the parse ends) beyond the limit.
  bool deeper() {
    heard();
    if (++depth_ > kMaxNotificationDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  // Leaves a level: a record list takes its length, and loses its first record when empty.
  bool close() {
    heard();
    --depth_;
    if (failed()) {
      return true;
    }
    const Frame& frame = frames_.back();
    if (frame.kind == Frame::Kind::records) {
      frame.notification->recordCount = frame.index;
      if (frame.index == 0) {
        frame.notification->records.clear();
      }
    }
    frames_.pop_back();
    return true;
  }

  // Where the next value lands, given the innermost open object or array.
  Target next() {
    if (frames_.empty()) {
      return Target{root_};
    }
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::object:
        return Target{frame.pending, &frame.path, frame.name};
      case Frame::Kind::map:
        return Target{MapEntry{frame.map, &frame.key}, &frame.path, frame.key};
      case Frame::Kind::records:
        return Target{recordSlot(frame), &frame.path, {}, frame.index++};
      case Frame::Kind::skipped:
        break;
    }
    return Target{};
  }

  // The first element decodes onto the kept record (a fresh one unless the list had one), every
  // later element is checked only.
  static Slot recordSlot(const Frame& frame) {
    if (frame.index > 0) {
      return static_cast<EventRecord*>(nullptr);
    }
    std::vector<EventRecord>& records = frame.notification->records;
    if (!frame.firstWasKept) {
      records.assign(1, EventRecord{});
    }
    return &records.front();
  }

  // A boolean, a fraction or a number beyond 64 bits: no field takes it.
  bool scalar(const std::string& described) {
    heard();
    if (failed()) {
      return true;
    }
    const Target target = next();
    if (!std::holds_alternative<std::monostate>(target.slot)) {
      wrongType(target, described);
    }
    return true;
  }

  bool number(std::int64_t value, const std::string& text) {
    heard();
    if (failed()) {
      return true;
    }
    const Target target = next();
    if (auto* integer = std::get_if<std::int64_t*>(&target.slot)) {
      if (*integer != nullptr) {
        **integer = value;
      }
    } else if (!std::holds_alternative<std::monostate>(target.slot)) {
      wrongType(target, "number " + text);
    }
    return true;
  }

  void insert(const Target& target, StringMap* map, std::string* key, std::string value) {
    if (map == nullptr) {
      return;
    }
    if (map->size() >= kMaxNotificationMapEntries && !map->contains(*key)) {
      typeError_ = *target.parentPath + ": more than " +
                   std::to_string(kMaxNotificationMapEntries) + " entries";
      return;
    }
    if (keep(*target.parentPath, key->size() + value.size())) {
      map->insert_or_assign(std::move(*key), std::move(value));
    }
  }

  // Counts `size` more bytes of text into the kept record, stored at `path`; false (and the error)
  // beyond the bound. Every text stored counts, also one that a later member replaces.
  bool keep(const std::string& path, std::size_t size) {
    keptText_ += size;
    if (keptText_ > kMaxNotificationRecordText) {
      typeError_ = path + ": the first record holds more than " +
                   std::to_string(kMaxNotificationRecordText) + " bytes of text";
      return false;
    }
    return true;
  }

  void wrongType(const Target& target, std::string_view got) {
    const std::string path = target.path();
    typeError_ = (path.empty() ? "" : path + ": ") + "expected " +
                 std::string(expectedFor(target.slot)) + ", got " + std::string(got);
  }

  Notification* root_;
  ReadMeter* meter_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t keptText_ = 0;  // bytes of text stored into the kept record
  bool tooDeep_ = false;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

std::unexpected<Error> decodeError(const std::string& reason) {
  return fail("cannot decode notification: " + reason);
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
  Notification notification;
  ReadMeter meter;
  Decoder decoder(notification, meter);
  Json::sax_parse(MeteredReader(line.data(), meter),
                  MeteredReader(line.data() + line.size(), meter), &decoder);
  if (std::optional<std::string> error = decoder.error()) {
    return decodeError(*error);
  }
  return notification;
}

}  // namespace events
