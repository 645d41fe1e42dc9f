#include "service/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "settings/nats_setting.h"
#include "settings/settings.h"
#include "store/names.h"
#include "text/printable.h"

namespace {

struct Variable {
  std::string_view name;
  std::string_view fallback;
  std::string_view meaning;
};

constexpr std::array<Variable, 28> kVariables = {{
    {"LOCAL_ENDPOINT", kDefaultLocalEndpoint, "the MinIO server, host[:port]"},
    {"LOCAL_ACCESS_KEY", "empty", "its access key"},
    {"LOCAL_SECRET_KEY", "empty", "its secret key"},
    {"TARGET_ENDPOINT", "empty", "the target store (required)"},
    {"TARGET_ACCESS_KEY", "empty", "its access key"},
    {"TARGET_SECRET_KEY", "empty", "its secret key"},
    {"TARGET_SSL", "false", "HTTPS when true"},
    {"TARGET_REGION", store::kDefaultRegion, "region to sign for, create in"},
    {"GPG_KEY_TARGET_BUCKET", "empty", "bucket of the key object"},
    {"GPG_KEY_TARGET_NAME", "empty", "name of the key object"},
    {"GPG_KEY_LOCAL_PATH", "empty", "key file instead of a download"},
    {"GPG_KEY_FINGERPRINT", "unset", "the one key the file may hold"},
    {"SSL_CERT_FILE", "unset", "more certificates to trust"},
    {"HTTP_PROXY", "unset", "proxy for HTTP"},
    {"HTTPS_PROXY", "unset", "proxy for HTTPS"},
    {"NO_PROXY", "unset", "hosts that need no proxy"},
    {"LOCAL_SWEEP", "unset", "start, or a pause such as 15m"},
    {"TARGET_TRANSFERS", "unset", "objects in flight, 1 to 32"},
    {"METRICS_LISTEN", "unset", "IP:PORT of /metrics, /healthz"},
    {"LOCAL_NATS_URL", "unset", "JetStream events: nats://, tls://"},
    {"LOCAL_NATS_STREAM", "empty", "its stream (required with a URL)"},
    {"LOCAL_NATS_SUBJECT", "empty", "the events' subject (required)"},
    {"LOCAL_NATS_CONSUMER", kDefaultNatsConsumer, "the durable pull consumer"},
    {"LOCAL_NATS_CREDENTIALS", "empty", "a NATS credentials file"},
    {"LOCAL_NATS_ACK_WAIT", "60", "seconds to acknowledge in"},
    {"LOCAL_NATS_REDELIVERY_DELAY", "30", "seconds before a redelivery"},
    {"LOCAL_NATS_MAX_DELIVERIES", "5", "deliveries before one is given up"},
    {"LOCAL_NATS_LEASES", kDefaultNatsLeases, "key-value bucket of key leases"},
}};

// The columns of the variables' table: each starts where the one before it ends, so that the
// longest name and the longest default still leave a blank before the next column.
constexpr std::size_t kIndent = 2;
constexpr std::size_t kNameWidth = 28;
constexpr std::size_t kDefaultWidth = 17;

std::string padded(std::string_view text, size_t width) {
  std::string line(text);
  line.resize(std::max(width, text.size() + 1), ' ');
  return line;
}

std::string tableRow(std::string_view name, std::string_view fallback, std::string_view meaning) {
  return std::string(kIndent, ' ') + padded(name, kNameWidth) + padded(fallback, kDefaultWidth) +
         std::string(meaning) + "\n";
}

// The argument that makes the command line a misuse: the first one not understood, else the one
// after a first (only one is taken).
std::string_view misusedArgument(std::span<char* const> args) {
  for (std::string_view arg : args) {
    if (arg != "--version" && arg != "--help" && arg != "--check" && arg != "--setup-nats") {
      return arg;
    }
  }
  return args.size() > 1 ? std::string_view(args[1]) : std::string_view();
}

// Writes `text` to `fd` as far as it goes: help and version have nowhere to report a failed write.
void writeAsFarAsItGoes(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

Invocation parseCommandLine(std::span<char* const> args) {
  if (args.empty()) {
    return Invocation::Run;
  }
  if (args.size() == 1) {
    const std::string_view arg = args.front();
    if (arg == "--version") {
      return Invocation::Version;
    }
    if (arg == "--help") {
      return Invocation::Help;
    }
    if (arg == "--check") {
      return Invocation::Check;
    }
    if (arg == "--setup-nats") {
      return Invocation::SetupNats;
    }
  }
  return Invocation::Misuse;
}

std::string versionText() {
  return std::string("sealrelay ") + SEALRELAY_VERSION + "\n";
}

std::string usageText() {
  std::string text =
      "Usage: sealrelay\n"
      "       sealrelay --check\n"
      "       sealrelay --setup-nats\n"
      "       sealrelay --help | --version\n"
      "\n"
      "Watches a MinIO server for new objects in every bucket, encrypts each one with\n"
      "gpg for one recipient public key, uploads the ciphertext to the bucket of the\n"
      "same name on a target S3 store as KEY.gpg and then removes the local object.\n"
      "It runs without arguments: the settings come from these environment variables,\n"
      "read once at start (an empty access or secret key sends that store's requests\n"
      "unsigned):\n"
      "\n";
  text += tableRow("VARIABLE", "DEFAULT", "MEANING");
  for (const Variable& variable : kVariables) {
    text += tableRow(variable.name, variable.fallback, variable.meaning);
  }
  text +=
      "\n--check reads the settings as at start, reaches both stores, fetches the key\n"
      "into a temporary file and encrypts a few bytes for it, one line per check as it\n"
      "ends; it moves, writes and removes no object, and exits 0 when every check\n"
      "passed, 1 otherwise.\n"
      "\n--setup-nats makes the stream, the consumer and the lease bucket of the\n"
      "LOCAL_NATS_ settings where they are missing, one line for each, and exits 0 when\n"
      "all three are there and usable, 1 otherwise.\n"
      "\nThe manual: sealrelay(8), man 8 sealrelay.\n";
  return text;
}

std::string misuseText(std::span<char* const> args) {
  return "sealrelay: unknown argument \"" + text::printable(misusedArgument(args)) +
         "\"\nRun \"sealrelay --help\" for the usage.\n";
}

std::optional<int> answerCommandLine(Invocation invocation, std::span<char* const> args) {
  switch (invocation) {
    case Invocation::Run:
    case Invocation::Check:
    case Invocation::SetupNats:
      return std::nullopt;
    case Invocation::Version:
      writeAsFarAsItGoes(STDOUT_FILENO, versionText());
      return 0;
    case Invocation::Help:
      writeAsFarAsItGoes(STDOUT_FILENO, usageText());
      return 0;
    case Invocation::Misuse:
      writeAsFarAsItGoes(STDERR_FILENO, misuseText(args));
      return 2;
  }
  return 2;
}
