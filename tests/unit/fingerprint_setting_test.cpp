/*
 * Checks that a fingerprint loses its spaces and gets upper-case digits, and that a refusal quotes
 * the input unchanged in its message.
 */
#include "settings/fingerprint_setting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kV4 = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(NormalizeFingerprint, TakesBlanksAndLowerCaseAndRefusesAnythingShortOfAFullOne) {
  EXPECT_EQ(normalizeFingerprint(kV4).value(), kV4);
  EXPECT_EQ(normalizeFingerprint("0123 4567 89ab cdef 0123  4567 89AB CDEF 0123 4567").value(),
            kV4);
  const std::string v5(64, 'e');
  EXPECT_EQ(normalizeFingerprint(v5).value(), std::string(64, 'E'));
  // Near misses among these: 16 digits, 41 digits, a 0x prefix, one letter past F, and a trailing
  // tab, which is not dropped as a space would be.
  for (const std::string& bad :
       {std::string(), std::string("89ABCDEF01234567"), std::string(kV4) + "8",
        "0x" + std::string(kV4), std::string(kV4).replace(5, 1, "g"), std::string(kV4) + "\t"}) {
    const Result<std::string> refused = normalizeFingerprint(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message,
              "GPG_KEY_FINGERPRINT must be a full fingerprint of 40 or 64 hexadecimal digits, "
              "not \"" +
                  bad + "\"");
  }
}

}  // namespace
