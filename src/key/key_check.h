// Whether the recipient key can encrypt now: checked at start, at each reload and when gpg fails
// on an object, so that an unusable key is named as such instead of by gpg's exit status.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "os/cancellation.h"
#include "result/result.h"

// The first key of a key file, the one gpg encrypts for, and until when it can (nullopt: no end).
struct KeyUse {
  std::string fingerprint;
  std::optional<std::time_t> until;
};

// How close to the end of its use a key is warned of.
inline constexpr int kExpiryWarningDays = 14;

// Judges the first key of `colons`, the listing of `keyFile` (key_listing.h), at `now`. It can
// encrypt when the primary key is neither expired nor revoked and it, or one of its subkeys, has
// the encryption capability and is neither expired nor revoked. Otherwise the error is "the
// recipient key FPR cannot encrypt: " and "it expired on YYYY-MM-DD" (in UTC), "it was revoked"
// or "it has no encryption subkey"; a listing without a key: "the key file PATH holds no public
// key".
Result<KeyUse> judgeKey(const std::string& keyFile, std::string_view colons, std::time_t now);

// "the recipient key FPR expires on YYYY-MM-DD, in N days" (N rounded up) when the key's use
// ends within kExpiryWarningDays of `now`; nullopt otherwise.
std::optional<std::string> expiryWarning(const KeyUse& use, std::time_t now);

// Lists `keyFile` with gpg, checks that it holds exactly the key `pinned` when one is given
// (key_pin.h), and judges its key now. The texts name the file `shownAs` when it is given (then
// `keyFile` is a copy of it), else `keyFile`. Cancelling `giveUp` kills gpg (os::run).
Result<KeyUse> checkRecipientKey(const std::string& keyFile,
                                 const std::optional<std::string>& pinned,
                                 const os::Cancellation* giveUp = nullptr,
                                 std::string_view shownAs = {});
