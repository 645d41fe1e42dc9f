#include "key/key_check.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "key/key_listing.h"
#include "key/key_pin.h"

namespace {

// Fields of the pub, sub and fpr records.
constexpr int kValidityField = 1;
constexpr int kExpiryField = 6;
constexpr int kCapabilityField = 11;
constexpr int kFingerprintField = 9;
constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;

// One key record of the first key: the primary key or one of its subkeys.
struct KeyRecord {
  bool revoked = false;
  bool expiredByGpg = false;        // gpg's validity says expired
  std::optional<std::time_t> ends;  // its expiry time, if it has one
  bool encrypts = false;            // its own capabilities (lower case) hold "e"

  bool expiredAt(std::time_t now) const { return expiredByGpg || (ends && *ends <= now); }
};

KeyRecord keyRecordOf(std::string_view record) {
  KeyRecord key;
  const std::string_view validity = colonField(record, kValidityField);
  key.revoked = validity == "r";
  key.expiredByGpg = validity == "e";
  const std::string_view expiry = colonField(record, kExpiryField);
  long long seconds = 0;
  const auto [end, error] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), seconds);
  if (error == std::errc() && end == expiry.data() + expiry.size() && seconds > 0) {
    key.ends = static_cast<std::time_t>(seconds);
  }
  key.encrypts = colonField(record, kCapabilityField).find('e') != std::string_view::npos;
  return key;
}

struct FirstKey {
  std::string fingerprint;
  KeyRecord primary;
  std::vector<KeyRecord> subkeys;
};

// The first primary key of the listing with its subkeys; nullopt when it lists none.
std::optional<FirstKey> firstKeyOf(std::string_view colons) {
  std::optional<FirstKey> first;
  bool fingerprintDue = false;  // the primary key's fpr record comes next
  for (const std::string_view record : colonRecords(colons)) {
    const std::string_view type = colonField(record, 0);
    if (type == "pub" || type == "sec") {
      if (first) {
        break;  // the next key: gpg encrypts for the first only
      }
      first = FirstKey{{}, keyRecordOf(record), {}};
      fingerprintDue = true;
    } else if (first && (type == "sub" || type == "ssb")) {
      first->subkeys.push_back(keyRecordOf(record));
      fingerprintDue = false;
    } else if (first && type == "fpr" && fingerprintDue) {
      first->fingerprint = std::string(colonField(record, kFingerprintField));
      fingerprintDue = false;
    }
  }
  return first;
}

std::string utcDate(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &utc));
}

std::string expiredText(const KeyRecord& key) {
  return key.ends ? "it expired on " + utcDate(*key.ends) : std::string("it expired");
}

// The latest of two ends of use, nullopt standing for no end.
std::optional<std::time_t> later(std::optional<std::time_t> a, std::optional<std::time_t> b) {
  if (a && b) {
    return std::max(*a, *b);
  }
  return std::nullopt;
}

// The end of the key's use at `now` (nullopt: no end), or why it cannot encrypt.
Result<std::optional<std::time_t>, std::string> useOf(const FirstKey& key, std::time_t now) {
  // fixed text: keep as is (the three reasons below, and "it expired on")
  if (key.primary.revoked) {
    return std::unexpected("it was revoked");
  }
  if (key.primary.expiredAt(now)) {
    return std::unexpected(expiredText(key.primary));
  }
  std::vector<KeyRecord> encrypting = key.subkeys;
  encrypting.push_back(key.primary);
  std::erase_if(encrypting, [](const KeyRecord& k) { return !k.encrypts; });
  if (encrypting.empty()) {
    return std::unexpected("it has no encryption subkey");
  }
  std::optional<KeyRecord> lastExpired;
  std::optional<std::optional<std::time_t>> end;  // set once a candidate can encrypt
  for (const KeyRecord& candidate : encrypting) {
    if (candidate.revoked) {
      continue;
    }
    if (candidate.expiredAt(now)) {
      if (!lastExpired || candidate.ends > lastExpired->ends) {
        lastExpired = candidate;
      }
      continue;
    }
    end = end ? later(*end, candidate.ends) : candidate.ends;
  }
  if (!end) {
    return std::unexpected(lastExpired ? expiredText(*lastExpired) : "it was revoked");
  }
  // The primary key's expiry ends every subkey's use with it.
  if (key.primary.ends && (!*end || *key.primary.ends < **end)) {
    return key.primary.ends;
  }
  return *end;
}

}  // namespace

Result<KeyUse> judgeKey(const std::string& keyFile, std::string_view colons, std::time_t now) {
  const std::optional<FirstKey> key = firstKeyOf(colons);
  if (!key) {
    return fail("the key file " + keyFile + " holds no public key");
  }
  const Result<std::optional<std::time_t>, std::string> until = useOf(*key, now);
  if (!until) {
    // fixed text: keep as is
    return fail("the recipient key " + key->fingerprint + " cannot encrypt: " + until.error());
  }
  return KeyUse{key->fingerprint, *until};
}

std::optional<std::string> expiryWarning(const KeyUse& use, std::time_t now) {
  if (!use.until || *use.until - now > kExpiryWarningDays * kSecondsPerDay) {
    return std::nullopt;
  }
  const std::time_t days =
      std::max<std::time_t>(1, (*use.until - now + kSecondsPerDay - 1) / kSecondsPerDay);
  return "the recipient key " + use.fingerprint + " expires on " + utcDate(*use.until) + ", in " +
         std::to_string(days) + (days == 1 ? " day" : " days");
}

Result<KeyUse> checkRecipientKey(const std::string& keyFile,
                                 const std::optional<std::string>& pinned,
                                 const os::Cancellation* giveUp, std::string_view shownAs) {
  Result<std::string> colons = listKeyFile(keyFile, giveUp);
  if (!colons) {
    return std::unexpected(colons.error());
  }
  const std::string named = shownAs.empty() ? keyFile : std::string(shownAs);
  if (pinned) {
    if (Status checked = pinnedKeyMatches(named, *colons, *pinned); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return judgeKey(named, *colons, std::time(nullptr));
}
