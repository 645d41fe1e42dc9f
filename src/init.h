// Start-up: the two store clients and the recipient key file.
#pragma once

#include <memory>

#include "result.h"
#include "settings.h"
#include "store/client.h"

// A client for one store configuration; nothing is sent over the network.
Result<std::unique_ptr<store::Client>> getMinio(const S3Config& config);

// The client of the local object server.
Result<std::unique_ptr<store::Client>> getInternalMinio(const AppConfig& config);

// The client of the target store.
Result<std::unique_ptr<store::Client>> getTargetMinio(const AppConfig& config);

// Makes sure the recipient key file exists. Only when Key.LocalPath does not exist ("no such file
// or directory", an empty path included) is the key object downloaded into "_key.gpg", which then
// becomes Key.LocalPath. Any other outcome of the status query is left to gpg to judge.
Status prepareKey(AppConfig& config, store::Client& target);

// What start-up hands to the loop; it lives until the process ends.
struct App {
  std::unique_ptr<store::Client> local;
  std::unique_ptr<store::Client> target;
  AppConfig config;
};

// Announces the start, reads the configuration, opens both clients and provisions the key.
// Any failure ends the process.
App init_app();
