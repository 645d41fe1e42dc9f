#include "service/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "settings/nats_setting.h"
#include "settings/settings.h"
#include "store/names.h"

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
    {"LOCAL_NATS_URL", "unset", "events from JetStream: nats:// or tls://"},
    {"LOCAL_NATS_STREAM", "empty", "its stream (required with the URL)"},
    {"LOCAL_NATS_SUBJECT", "empty", "the events' subject (required too)"},
    {"LOCAL_NATS_CONSUMER", kDefaultNatsConsumer, "the durable pull consumer"},
    {"LOCAL_NATS_CREDENTIALS", "empty", "a NATS credentials file"},
    {"LOCAL_NATS_ACK_WAIT", "60", "seconds to acknowledge in"},
    {"LOCAL_NATS_REDELIVERY_DELAY", "30", "seconds before a failed one comes again"},
    {"LOCAL_NATS_MAX_DELIVERIES", "5", "deliveries before one is given up"},
    {"LOCAL_NATS_LEASES", kDefaultNatsLeases, "key-value bucket of key leases"},
}};

std::string padded(std::string_view text, size_t width) {
  std::string line(text);
  line.resize(std::max(width, text.size() + 1), ' ');
  return line;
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
  for (const Variable& variable : kVariables) {
    text += "  " + padded(variable.name, 23) +
            padded("default: " + std::string(variable.fallback), 25) +
            std::string(variable.meaning) + "\n";
  }
  text +=
      "\n--check reads the settings as at start, reaches both stores, fetches the key into a\n"
      "temporary file and encrypts a few bytes for it, one line per check; it moves, writes\n"
      "and removes no object, and exits 0 when every check passed, 1 otherwise.\n"
      "\n--setup-nats makes the stream, the consumer and the lease bucket of the LOCAL_NATS_\n"
      "settings where they are missing, one line for each, and exits 0 when all three are\n"
      "there and usable, 1 otherwise.\n"
      "\nThe manual: sealrelay(8), man 8 sealrelay.\n";
  return text;
}

std::optional<int> answerCommandLine(Invocation invocation) {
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
      writeAsFarAsItGoes(STDERR_FILENO, usageText());
      return 2;
  }
  return 2;
}
