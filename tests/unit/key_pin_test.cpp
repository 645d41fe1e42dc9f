#include "key/key_pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kV4 = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(NormalizeFingerprint, TakesBlanksAndLowerCaseAndRefusesAnythingShortOfAFullOne) {
  EXPECT_EQ(normalizeFingerprint(kV4).value(), kV4);
  EXPECT_EQ(normalizeFingerprint("0123 4567 89ab cdef 0123  4567 89AB CDEF 0123 4567").value(),
            kV4);
  const std::string v5(64, 'e');
  EXPECT_EQ(normalizeFingerprint(v5).value(), std::string(64, 'E'));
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

// gpg --with-colons --show-keys of two keys, each with an encryption subkey.
constexpr const char* kTwoKeys =
    "pub:-:255:22:AAAAAAAAAAAAAAAA:1767081600:::-:::cSC:::::ed25519:::0:\n"
    "fpr:::::::::AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:\n"
    "uid:-::::1767081600::HASH::one <one@example.org>::::::::::0:\n"
    "sub:-:255:18:BBBBBBBBBBBBBBBB:1767081600::::::e:::::cv25519::\n"
    "fpr:::::::::BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB:\n"
    "pub:-:3072:1:CCCCCCCCCCCCCCCC:1767081600:::-:::scESC::::::23::0:\n"
    "fpr:::::::::CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC:\n"
    "sub:-:3072:1:DDDDDDDDDDDDDDDD:1767081600::::::e::::::23:\n"
    "fpr:::::::::DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD:";

TEST(PrimaryFingerprints, CountsPrimaryKeysOnlyNotTheirSubkeys) {
  EXPECT_EQ(primaryFingerprints(kTwoKeys),
            (std::vector<std::string>{std::string(40, 'A'), std::string(40, 'C')}));
  EXPECT_EQ(primaryFingerprints("sec:u:255:22:EEEEEEEEEEEEEEEE:1::::::cSC:\n"
                                "fpr:::::::::EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE:\n"),
            std::vector<std::string>{std::string(40, 'E')});
  EXPECT_TRUE(primaryFingerprints("").empty());
  EXPECT_TRUE(
      primaryFingerprints("fpr:::::::::AAAA:\nsub:-:1:1:B:1:\nfpr:::::::::BBBB:\n").empty());
}

}  // namespace
