// The road of one new object: encrypted with gpg for the recipient key, uploaded to the target
// store as KEY.gpg, then removed from the local store.
#pragma once

#include <string>

#include "result.h"
#include "settings.h"
#include "store/client.h"

// Makes sure the bucket exists on the target, streams the local object through gpg into the
// scratch file "_tmp_out", uploads it and removes the local object. A failed upload is printed
// and leaves the object in place (success is returned); a failure of the object read, of gpg or
// of the scratch file ends the process. The errors returned are those of the bucket test, the
// bucket creation and the removal.
Status processEncryption(const AppConfig& config, store::Client& local, store::Client& target,
                         const std::string& bucket, const std::string& key);
