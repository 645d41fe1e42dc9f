#include "key_pin.h"

#include <algorithm>

#include "os/runner.h"
#include "text/ascii.h"

namespace {

// The field of a fpr record that holds the fingerprint: "fpr:::::::::FINGERPRINT:".
constexpr int kFingerprintField = 9;

// Field `index` (from 0) of a colon-separated record; empty when the record is shorter.
std::string_view field(std::string_view record, int index) {
  for (int i = 0; i < index; ++i) {
    const size_t colon = record.find(':');
    if (colon == std::string_view::npos) {
      return {};
    }
    record.remove_prefix(colon + 1);
  }
  return record.substr(0, record.find(':'));
}

bool isUpperHexDigit(char c) {
  return text::isAsciiDigit(c) || (c >= 'A' && c <= 'F');
}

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

Result<std::string> normalizeFingerprint(std::string_view value) {
  std::string digits;
  for (char c : value) {
    if (c != ' ') {
      digits += text::asciiUpper(c);
    }
  }
  if ((digits.size() != 40 && digits.size() != 64) ||
      !std::ranges::all_of(digits, isUpperHexDigit)) {
    return fail(
        "GPG_KEY_FINGERPRINT must be a full fingerprint of 40 or 64 hexadecimal digits, "
        "not \"" +
        std::string(value) + "\"");
  }
  return digits;
}

std::vector<std::string> primaryFingerprints(std::string_view colons) {
  std::vector<std::string> fingerprints;
  bool primary = false;  // the last key record was a primary key's, its fpr is still to come
  while (!colons.empty()) {
    const size_t end = std::min(colons.find('\n'), colons.size());
    const std::string_view record = colons.substr(0, end);
    colons.remove_prefix(std::min(end + 1, colons.size()));
    const std::string_view type = record.substr(0, record.find(':'));
    if (type == "pub" || type == "sec") {
      primary = true;
    } else if (type == "sub" || type == "ssb") {
      primary = false;
    } else if (type == "fpr" && primary) {
      fingerprints.emplace_back(field(record, kFingerprintField));
      primary = false;
    }
  }
  return fingerprints;
}

Status checkPinnedKey(const std::string& keyFile, const std::string& fingerprint,
                      const os::Cancellation& giveUp) {
  std::string colons;
  const Status listed = os::run(
      "gpg", {"--batch", "--with-colons", "--show-keys", keyFile},
      [](os::StdinWriter&) { return ok(); },
      [&](std::string_view bytes) {
        colons += bytes;
        return ok();
      },
      &giveUp);
  const std::vector<std::string> found = primaryFingerprints(colons);
  // gpg ends with a non-zero status for a file without keys; what it listed is what counts.
  if (!listed && found.empty() && !listed.error().message.starts_with("exit status ")) {
    return listed;
  }
  if (found.size() == 1 && found.front() == fingerprint) {
    return ok();
  }
  return fail("GPG_KEY_FINGERPRINT is " + fingerprint + ", but the key file " + keyFile + " " +
              holdings(found));
}
