// The recipient key object's download from the target store, when no key file is where the
// settings say.
//
// Fixed name: prepareKey, like init_app (init.h), is the system's own and stays as it is.
#pragma once

#include <cstdint>
#include <string>

#include "result/result.h"
#include "settings/settings.h"

namespace store {
class Client;
}  // namespace store

// The file start-up downloads the key object into, in the working directory.
inline constexpr const char* kKeyFile = "_key.gpg";  // fixed text: keep as is

// The most a key file may hold, downloaded or copied. Public keys take kilobytes; this leaves
// room for a large keyring and keeps a hostile or broken target from filling the disk.
inline constexpr std::uint64_t kMaxKeyFileSize = 1024 * 1024;

// True when nothing is at `path` ("no such file or directory"; an empty path included): the key
// object is then downloaded.
bool keyFileMissing(const std::string& path);

// Downloads the key object (Key.Bucket, Key.Name) into `path` through a part file beside it; at
// most kMaxKeyFileSize bytes.
Status downloadKey(const GpgKeyConfig& key, store::Client& target, const std::string& path);

// Makes sure the recipient key file exists. Only when Key.LocalPath does not exist
// (keyFileMissing) is the key object downloaded into `downloadTo` (start-up gives kKeyFile), which
// then becomes Key.LocalPath. Any other outcome of the status query is left to gpg to judge.
Status prepareKey(AppConfig& config, store::Client& target, const std::string& downloadTo);
