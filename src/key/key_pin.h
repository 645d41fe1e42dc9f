// Pinning of the recipient key (GPG_KEY_FINGERPRINT): the key file must hold exactly the one
// public key that the fingerprint names, so that whoever can write the key object cannot choose
// whom the objects are encrypted for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/cancellation.h"
#include "result/result.h"

// The fingerprints of the primary keys (public or secret) in the output of
// `gpg --with-colons --show-keys`, in order; subkeys are not counted.
std::vector<std::string> primaryFingerprints(std::string_view colons);

// Checks that `colons`, the listing of `keyFile` (key_listing.h), holds exactly the key
// `fingerprint` (normalised: settings/fingerprint_setting.h). Otherwise the error names what the
// file holds.
Status pinnedKeyMatches(const std::string& keyFile, std::string_view colons,
                        const std::string& fingerprint);

// Lists the keys of `keyFile` with gpg and checks them with pinnedKeyMatches(). A file that cannot
// be opened, or gpg failing to start, is its error. Cancelling `giveUp` kills gpg (os::run).
Status checkPinnedKey(const std::string& keyFile, const std::string& fingerprint,
                      const os::Cancellation& giveUp);
