// `sealrelay --check`: the settings, both stores, the recipient key and gpg tried as start-up
// would, without moving, writing or removing any object.
#pragma once

#include <string>
#include <vector>

// One check and how it went.
struct CheckResult {
  std::string name;
  std::string failure;  // empty: passed
};

// Runs the checks in start-up's order, each printed as one line "NAME: ok" or "NAME: TEXT" as it
// ends, and returns them all. The settings are read as at start (parseSettings); a check that
// needs what an earlier one failed to give is not run. The local store is asked for the listen
// request (with LOCAL_NATS_URL, NATS for the stream and the consumer instead, nothing made) (and,
// with LOCAL_SWEEP, the bucket listing), the target store for the key object's HEAD unless an
// existing key file makes it unneeded; a key that would be downloaded goes into a temporary
// directory that is removed afterwards, never to "_key.gpg". A failure of the key object's HEAD or
// download begins "the key object BUCKET/NAME: ". The key file is then checked against
// GPG_KEY_FINGERPRINT when that is set, judged as start-up judges it (key_check.h: not expired,
// not revoked, able to encrypt; a key whose use ends within kExpiryWarningDays gets the line of
// expiryWarning() after its check's), and, when it can encrypt, a few bytes are encrypted for it
// with gpg, the ciphertext dropped. Every request is held to the sweep's listing limits
// (kListingLimits), 15 s for its answer's headers, 10 s for its connection and 3 tries; the
// whole check ends within 120 s: what is still running then is cut, and each check that fails
// after that point says "not done within the check's 120 s".
std::vector<CheckResult> runChecks();

// The last line of a check run: "check passed: all N checks" or "check failed: F of N checks".
std::string checkSummary(const std::vector<CheckResult>& results);

// Runs the checks, prints the summary and returns the exit status: 0 when every check passed,
// 1 otherwise.
int checkSettings();
