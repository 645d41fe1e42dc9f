/*
 * Checks that the fingerprints of primary keys, public or secret, are picked from a gpg colon
 * listing in the order listed.
 */
#include "key/key_pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
  // Of the four fpr records only the two that follow a pub record count; B and D follow sub
  // records. The last line has no line feed.
  EXPECT_EQ(primaryFingerprints(kTwoKeys),
            (std::vector<std::string>{std::string(40, 'A'), std::string(40, 'C')}));
  // A sec record starts a primary key just as pub does.
  EXPECT_EQ(primaryFingerprints("sec:u:255:22:EEEEEEEEEEEEEEEE:1::::::cSC:\n"
                                "fpr:::::::::EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE:\n"),
            std::vector<std::string>{std::string(40, 'E')});
  EXPECT_TRUE(primaryFingerprints("").empty());
  // The first fpr has no key record before it and the second belongs to a subkey, so neither
  // counts.
  EXPECT_TRUE(
      primaryFingerprints("fpr:::::::::AAAA:\nsub:-:1:1:B:1:\nfpr:::::::::BBBB:\n").empty());
}

}  // namespace
