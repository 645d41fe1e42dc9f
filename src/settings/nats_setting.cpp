/*
 * Turns the broker's settings from text into NatsOptions, or into no options at all when the URL
 * is empty. Required values are tested for presence first, then defaults fill the optional names,
 * then names and numbers are checked. The first failure is returned as an error that begins with
 * its variable's name. No connection is made and the credentials file is not opened here.
 */
#include "settings/nats_setting.h"

#include <charconv>
#include <cstdint>

namespace {

// Bounds the stream's and the consumer's name in checkName; the subject and the lease bucket have
// no length limit here.
constexpr std::size_t kLongestName = 255;

// `value` as a whole number from `least` to `most`, digits only; nullopt otherwise.
std::optional<std::uint32_t> wholeNumber(std::string_view value, std::uint32_t least,
                                         std::uint32_t most) {
  std::uint32_t number = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  // Each test catches a different input: a value too large for 32 bits sets `error`, "60s" leaves
  // `stop` before `end`, and the range comes last. A minus sign is refused, as from_chars takes
  // none for an unsigned type. Leading zeros pass, so "060" is 60.
  if (value.empty() || error != std::errc() || stop != end || number < least || number > most) {
    return std::nullopt;
  }
  return number;
}

// The value of the variable `name`, `fallback` when it is empty, or an error when it is outside
// [least, most].
Result<std::uint32_t> numberSetting(std::string_view name, std::string_view value,
                                    std::uint32_t fallback, std::uint32_t least, std::uint32_t most,
                                    std::string_view unit) {
  // The fallback is returned without a range check, so callers must pass one that lies within
  // their own limits.
  if (value.empty()) {
    return fallback;
  }
  if (std::optional<std::uint32_t> number = wholeNumber(value, least, most)) {
    return *number;
  }
  // `unit` brings its own trailing blank, so an empty one still reads well: "is not a whole number
  // from 1 to 10000".
  return fail(std::string(name) + ": \"" + std::string(value) + "\" is not a whole number " +
              std::string(unit) + "from " + std::to_string(least) + " to " + std::to_string(most));
}

bool isPrintableNonBlank(char c) {
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they are below
  // the blank, as positive ones above 0x7f.
  return c > ' ' && c < 0x7f;
}

// A stream's or a consumer's name: what JetStream takes as a name and as one token of a subject.
Status checkName(std::string_view name, std::string_view value) {
  bool good = !value.empty() && value.size() <= kLongestName;
  for (char c : value) {
    // Once `good` is false it stays false, so one bad character anywhere refuses the whole name.
    good = good && isPrintableNonBlank(c) &&
           std::string_view(".*>/\\").find(c) == std::string_view::npos;
  }
  if (good) {
    return ok();
  }
  return fail(std::string(name) + ": \"" + std::string(value) +
              "\" is not a name of 1 to 255 printable ASCII characters without blank, \".\", "
              "\"*\", \">\", \"/\" or \"\\\"");
}

Status checkSubject(std::string_view value) {
  // These tests rule out empty tokens: ".a", "a." and "a..b" would each hold one.
  bool good = !value.empty() && !value.starts_with('.') && !value.ends_with('.') &&
              value.find("..") == std::string_view::npos;
  for (char c : value) {
    good = good && isPrintableNonBlank(c) && c != '*' && c != '>';
  }
  if (good) {
    return ok();
  }
  return fail("LOCAL_NATS_SUBJECT: \"" + std::string(value) +
              "\" is not one subject: tokens of printable ASCII separated by \".\", without blank, "
              "\"*\" or \">\"");
}

Status checkBucket(std::string_view value) {
  bool good = !value.empty();
  for (char c : value) {
    // The ranges are spelled out because isalnum depends on the locale and could let other letters
    // in.
    good = good && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_');
  }
  if (good) {
    return ok();
  }
  return fail("LOCAL_NATS_LEASES: \"" + std::string(value) +
              "\" is not a bucket name of letters, digits, \"-\" and \"_\"");
}

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

Result<std::optional<events::NatsOptions>> parseNatsSetting(const NatsConfig& config,
                                                            const std::string& extraCaFile) {
  // An empty URL turns the broker off, so mistakes in the other values go unreported until a URL
  // is set.
  if (config.Url.empty()) {
    return std::nullopt;
  }
  events::NatsOptions options;
  Result<std::vector<events::NatsServer>> servers = events::parseNatsServers(config.Url);
  if (!servers) {
    return fail("LOCAL_NATS_URL: " + servers.error().message);
  }
  options.servers = std::move(*servers);
  options.credentialsFile = config.Credentials;
  options.extraCaFile = extraCaFile;
  // Tested ahead of checkName, which would refuse an empty name too but with a text about its
  // characters instead of saying that it is required.
  if (config.Stream.empty()) {
    return fail("LOCAL_NATS_STREAM: required with LOCAL_NATS_URL");
  }
  if (config.Subject.empty()) {
    return fail("LOCAL_NATS_SUBJECT: required with LOCAL_NATS_URL");
  }
  options.stream = config.Stream;
  options.subject = config.Subject;
  // The defaults go in before the checks, so they pass through the same rules as a configured
  // name.
  options.consumer = orDefault(config.Consumer, kDefaultNatsConsumer);
  options.leases = orDefault(config.Leases, kDefaultNatsLeases);
  // All four checks run while the list is built; the loop then returns the first failure in list
  // order, so a bad stream name is told before a bad subject.
  for (Status checked : {checkName("LOCAL_NATS_STREAM", options.stream),
                         checkName("LOCAL_NATS_CONSUMER", options.consumer),
                         checkSubject(options.subject), checkBucket(options.leases)}) {
    if (!checked) {
      return std::unexpected(checked.error());
    }
  }
  Result<std::uint32_t> ackWait =
      numberSetting("LOCAL_NATS_ACK_WAIT", config.AckWait, 60, 1, 86400, "of seconds ");
  if (!ackWait) {
    return std::unexpected(ackWait.error());
  }
  // Zero is allowed here, unlike for the acknowledgement wait, and means no delay.
  Result<std::uint32_t> delay = numberSetting("LOCAL_NATS_REDELIVERY_DELAY", config.RedeliveryDelay,
                                              30, 0, 86400, "of seconds ");
  if (!delay) {
    return std::unexpected(delay.error());
  }
  Result<std::uint32_t> deliveries =
      numberSetting("LOCAL_NATS_MAX_DELIVERIES", config.MaxDeliveries, 5, 1, 10000, "");
  if (!deliveries) {
    return std::unexpected(deliveries.error());
  }
  // The numbers are plain seconds up to this point; the options hold them as durations.
  options.ackWait = std::chrono::seconds(*ackWait);
  options.redeliveryDelay = std::chrono::seconds(*delay);
  options.maxDeliveries = *deliveries;
  return options;
}
