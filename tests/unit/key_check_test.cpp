/*
 * Checks the verdict on whether a key can encrypt at a given moment, and the warning given as its
 * end comes near. A helper builds gpg colon listings from a few fields per record, and the tests
 * pass them on with a fixed current time, so the dates in the messages do not depend on the clock.
 * They then compare the exact error text, or the moment until which the key is usable.
 */
#include "key/key_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::time_t kNow = 1798761600;  // 2027-01-01 00:00:00 UTC
constexpr std::time_t kDay = 24 * 60 * 60;
const std::string kPrimary(40, 'A');

// A listing of one key as gpg --with-colons --show-keys writes it: `primary` and `subkey` are the
// validity, expiry and capability fields of the pub and sub records ("" for no subkey).
struct Fields {
  std::string validity;
  std::string expiry;
  std::string capabilities;
};

// Puts validity, expiry and capabilities into fields 2, 7 and 12 of the pub and sub records. Each
// is followed by an fpr record with the fingerprint in field 10: all A for the primary, all B for
// the subkey.
std::string listing(const Fields& primary, const Fields* subkey = nullptr) {
  std::string colons =
      "pub:" + primary.validity + ":255:22:AAAAAAAAAAAAAAAA:1767225600:" + primary.expiry +
      "::-:::" + primary.capabilities + ":::::ed25519:::0:\n" + "fpr:::::::::" + kPrimary + ":\n" +
      "uid:-::::1767225600::HASH::one <one@example.org>::::::::::0:\n";
  if (subkey != nullptr) {
    colons += "sub:" + subkey->validity + ":255:18:BBBBBBBBBBBBBBBB:1767225600:" + subkey->expiry +
              ":::::" + subkey->capabilities + ":::::cv25519::\n" +
              "fpr:::::::::" + std::string(40, 'B') + ":\n";
  }
  return colons;
}

std::string at(std::time_t time) {
  return std::to_string(time);
}

TEST(JudgeKey, TellsWhyAKeyCannotEncryptNow) {
  const std::string cannot = "the recipient key " + kPrimary + " cannot encrypt: ";
  // Lower-case letters are what this key itself can do, upper-case ones what the key as a whole
  // can do. This primary signs and certifies but does not encrypt.
  const Fields signingPrimary{"-", "", "scSC"};
  const Fields encryptingSub{"-", "", "e"};
  const Fields expiredSub{"-", at(kNow - kDay), "e"};
  const Fields revokedSub{"r", "", "e"};
  const Fields signingSub{"-", "", "s"};
  struct Case {
    const char* name;
    std::string colons;
    std::string error;
  };
  // A revoked or expired primary decides the matter even with a good subkey. The date counts
  // although the validity field says "-": two days before 2027-01-01 gives 2026-12-30. Validity
  // "e" without a date gives a message without one. An expiry equal to the current second already
  // counts as expired.
  const Case cases[] = {
      {"primary revoked", listing({"r", "", "sc"}, &encryptingSub), cannot + "it was revoked"},
      {"primary expired by its date", listing({"-", at(kNow - 2 * kDay), "sc"}, &encryptingSub),
       cannot + "it expired on 2026-12-30"},
      {"primary expired as gpg says", listing({"e", "", "sc"}, &encryptingSub),
       cannot + "it expired"},
      {"no subkey", listing(signingPrimary), cannot + "it has no encryption subkey"},
      {"a signing subkey only", listing(signingPrimary, &signingSub),
       cannot + "it has no encryption subkey"},
      {"encryption subkey expired", listing(signingPrimary, &expiredSub),
       cannot + "it expired on 2026-12-31"},
      {"encryption subkey revoked", listing(signingPrimary, &revokedSub),
       cannot + "it was revoked"},
      {"expiring this very second", listing({"-", at(kNow), "escESC"}),
       cannot + "it expired on 2027-01-01"},
      {"nothing listed", "", "the key file KEYFILE holds no public key"},
  };
  for (const Case& c : cases) {
    const Result<KeyUse> use = judgeKey("KEYFILE", c.colons, kNow);
    ASSERT_FALSE(use) << c.name;
    EXPECT_EQ(use.error().message, c.error) << c.name;
  }
}

// The end is the earlier of the primary's expiry and the encryption subkey's: 3 days against 10
// gives 3. No expiry on either gives no end at all.
TEST(JudgeKey, AKeyThatEncryptsEndsWithItsLastEncryptionKeyOrItsPrimary) {
  const Fields signingPrimary{"-", "", "scSC"};
  const Fields subInTenDays{"-", at(kNow + 10 * kDay), "e"};
  const Fields forever{"-", "", "e"};
  struct Case {
    const char* name;
    std::string colons;
    std::optional<std::time_t> until;
  };
  const Case cases[] = {
      {"no expiry", listing(signingPrimary, &forever), std::nullopt},
      {"the subkey expires", listing(signingPrimary, &subInTenDays), kNow + 10 * kDay},
      {"the primary expires first", listing({"-", at(kNow + 3 * kDay), "sc"}, &subInTenDays),
       kNow + 3 * kDay},
      {"the primary encrypts itself", listing({"-", at(kNow + kDay), "escESC"}), kNow + kDay},
  };
  for (const Case& c : cases) {
    const Result<KeyUse> use = judgeKey("KEYFILE", c.colons, kNow);
    ASSERT_TRUE(use) << c.name << ": " << use.error().message;
    EXPECT_EQ(use->fingerprint, kPrimary) << c.name;
    EXPECT_EQ(use->until, c.until) << c.name;
  }
}

TEST(JudgeKey, OnlyTheFirstKeyCounts) {
  const Fields encryptingSub{"-", "", "e"};
  // This second key could encrypt by itself. If it counted, the first call below, whose first key
  // has no encryption subkey, would succeed.
  const std::string second =
      "pub:-:255:22:CCCCCCCCCCCCCCCC:1:::-:::scESC:\n"
      "fpr:::::::::" +
      std::string(40, 'C') + ":\n";
  EXPECT_FALSE(judgeKey("KEYFILE", listing({"-", "", "sc"}) + second, kNow));
  EXPECT_TRUE(judgeKey("KEYFILE", listing({"-", "", "sc"}, &encryptingSub) + second, kNow));
}

TEST(ExpiryWarning, WarnsWithinFourteenDaysInWholeDaysRoundedUp) {
  const std::string fpr = kPrimary;
  EXPECT_EQ(expiryWarning({fpr, std::nullopt}, kNow), std::nullopt);
  // Exactly 14 days still warns; one second more does not.
  EXPECT_EQ(expiryWarning({fpr, kNow + 14 * kDay + 1}, kNow), std::nullopt);
  EXPECT_EQ(expiryWarning({fpr, kNow + 14 * kDay}, kNow),
            "the recipient key " + fpr + " expires on 2027-01-15, in 14 days");
  // 3 days less a minute is rounded up to 3 days, while the date is that of the actual end, 23:59
  // on January 3.
  EXPECT_EQ(expiryWarning({fpr, kNow + 3 * kDay - 60}, kNow),
            "the recipient key " + fpr + " expires on 2027-01-03, in 3 days");
  // A minute left also rounds up, to 1, which takes the singular "day".
  EXPECT_EQ(expiryWarning({fpr, kNow + 60}, kNow),
            "the recipient key " + fpr + " expires on 2027-01-01, in 1 day");
}

}  // namespace
