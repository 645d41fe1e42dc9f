#include "key/key_pin.h"

#include "key/key_listing.h"

namespace {

// The field of a fpr record that holds the fingerprint: "fpr:::::::::FINGERPRINT:".
constexpr int kFingerprintField = 9;

// "holds no public key", "holds the key F", "holds 2 keys: F1, F2".
std::string holdings(const std::vector<std::string>& fingerprints) {
  if (fingerprints.empty()) {
    return "holds no public key";
  }
  if (fingerprints.size() == 1) {
    return "holds the key " + fingerprints.front();
  }
  std::string text = "holds " + std::to_string(fingerprints.size()) + " keys: ";
  for (size_t i = 0; i < fingerprints.size(); ++i) {
    text += (i == 0 ? "" : ", ") + fingerprints[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> primaryFingerprints(std::string_view colons) {
  std::vector<std::string> fingerprints;
  bool primary = false;  // the last key record was a primary key's, its fpr is still to come
  for (const std::string_view record : colonRecords(colons)) {
    const std::string_view type = record.substr(0, record.find(':'));
    if (type == "pub" || type == "sec") {
      primary = true;
    } else if (type == "sub" || type == "ssb") {
      primary = false;
    } else if (type == "fpr" && primary) {
      fingerprints.emplace_back(colonField(record, kFingerprintField));
      primary = false;
    }
  }
  return fingerprints;
}

Status pinnedKeyMatches(const std::string& keyFile, std::string_view colons,
                        const std::string& fingerprint) {
  const std::vector<std::string> found = primaryFingerprints(colons);
  if (found.size() == 1 && found.front() == fingerprint) {
    return ok();
  }
  return fail("GPG_KEY_FINGERPRINT is " + fingerprint + ", but the key file " + keyFile + " " +
              holdings(found));
}

Status checkPinnedKey(const std::string& keyFile, const std::string& fingerprint,
                      const os::Cancellation& giveUp) {
  Result<std::string> colons = listKeyFile(keyFile, &giveUp);
  if (!colons) {
    return std::unexpected(colons.error());
  }
  return pinnedKeyMatches(keyFile, *colons, fingerprint);
}
