// What the JetStream event source connects with and consumes: the servers, their trust and
// credentials, the stream, the subject, the durable consumer and its acknowledgement rules.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "os/retry.h"
#include "result/result.h"

namespace events {

// One server of the list, as written ("nats://user:pass@host:4222"), with what the checks read.
struct NatsServer {
  std::string url;        // byte for byte as given: it may hold a secret, so it is never printed
  std::string printable;  // the same with the user information's secret replaced by "***"
  std::string host;       // without brackets for an IPv6 address
  bool secure = false;    // "tls://": TLS with the server's certificate checked for `host`
};

struct NatsOptions {
  std::vector<NatsServer> servers;  // at least one, all with the same scheme
  std::string credentialsFile;      // a NATS credentials file; "" for none
  std::string extraCaFile;          // PEM certificates trusted besides the system's; "" for none
  std::string stream;               // must exist
  std::string subject;              // the consumer's filter, where the sweep publishes
  std::string consumer;             // the durable pull consumer's name
  std::string leases;               // the key-value bucket of the keys' leases
  std::chrono::seconds ackWait{60};
  std::chrono::seconds redeliveryDelay{30};
  unsigned maxDeliveries = 5;
  int connectAttempts = os::kMaxAttempts;  // tries of the first connection, the first included
};

// Reads a comma-separated list of server URLs, each "nats://" or "tls://" followed by optional
// user information ("user:password@" or "token@", up to the URL's last "@"), a host (a name, an
// IPv4 address or an IPv6 address in brackets) and an optional port from 1 to 65535, nothing after
// it. A comma separates two URLs only where a scheme ("LETTERS://") follows it: one in a password
// or a token belongs to its URL, whose secret is then masked whole. Every URL must have
// the same scheme; with "tls://", every one must name the same host, which each server's
// certificate is checked for. The error names the list in its printable form (printableServers).
Result<std::vector<NatsServer>> parseNatsServers(std::string_view list);

// The list with the secret of each URL's user information replaced by "***": the password of
// "user:password@", the whole of "token@". Whatever else the text holds stays.
std::string printableServers(std::string_view list);

// A stream, consumer or bucket name as the lines show it: in double quotes. The settings admit
// only printable names without blanks, so nothing needs escaping.
std::string quotedName(std::string_view name);

// The printable forms of `servers`, comma-separated.
std::string printableServers(const std::vector<NatsServer>& servers);

}  // namespace events
