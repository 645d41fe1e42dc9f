/*
 * Prepares the ground for tests against a real server: the address is read from the JSON file
 * named in the environment, and names drawn at random keep tests that share the server apart. The
 * options come first, a connection is opened with them, and a stream is then made over that
 * connection for tests that need one.
 */
#include "nats_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace events {

std::string uniqueName(const std::string& prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  return prefix + "-" + std::to_string(random() % 1000000000000ULL);
}

NatsOptions testOptions() {
  NatsOptions options;
  const char* file = std::getenv("SEALRELAY_NATS");
  if (file == nullptr) {
    ADD_FAILURE() << "SEALRELAY_NATS is not set: run the tests with scripts/test.sh";
    return options;
  }
  const std::string url = nlohmann::json::parse(std::ifstream(file)).at("url");
  Result<std::vector<NatsServer>> servers = parseNatsServers(url);
  EXPECT_TRUE(servers) << servers.error().message;
  if (servers) {
    options.servers = std::move(*servers);
  }
  options.stream = uniqueName("events");
  // Built from the stream's unique name, since JetStream refuses two streams whose subjects
  // overlap.
  options.subject = options.stream + ".put";
  options.consumer = "sealrelay";
  options.leases = uniqueName("leases");
  return options;
}

std::unique_ptr<NatsConnection> connect(const NatsOptions& options) {
  auto connection = NatsConnection::open(options, nullptr, {});
  EXPECT_TRUE(connection) << connection.error().message;
  return connection ? std::move(*connection) : nullptr;
}

void makeStream(const NatsConnection& connection, const NatsOptions& options) {
  const char* subjects[] = {options.subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = options.stream.c_str();
  // The config only points at these strings, so they must live until js_AddStream() returns.
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  EXPECT_EQ(js_AddStream(nullptr, connection.jetStream(), &config, nullptr, nullptr), NATS_OK);
}

}  // namespace events
