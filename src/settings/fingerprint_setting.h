// GPG_KEY_FINGERPRINT: the one recipient key the key file may hold (key/key_pin.h checks it).
#pragma once

#include <string>
#include <string_view>

#include "result/result.h"

// The fingerprint as gpg writes it: blanks removed, upper case. An error unless that leaves 40
// or 64 hexadecimal digits (a v4 or a v5 key).
Result<std::string> normalizeFingerprint(std::string_view value);
