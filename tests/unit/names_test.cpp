#include "store/names.h"

#include <gtest/gtest.h>

#include <string>

namespace store {
namespace {

constexpr const char* kValid = "";
constexpr const char* kInvalidCharacters = "Bucket name contains invalid characters";

struct NameCase {
  std::string name;
  std::string relaxed;  // expected message of checkBucketName, "" when accepted
  std::string strict;   // expected message of checkBucketNameStrict
};

std::string messageOf(const Status& status) {
  return status ? "" : status.error().message;
}

TEST(BucketNames, RelaxedAndStrictRules) {
  const std::string empty = "Bucket name cannot be empty";
  const std::string tooShort = "Bucket name cannot be shorter than 3 characters";
  const std::string tooLong = "Bucket name cannot be longer than 63 characters";
  const std::string ip = "Bucket name cannot be an ip address";
  const NameCase cases[] = {
      {"abc", kValid, kValid},
      {"my.bucket-1", kValid, kValid},
      {std::string(63, 'b'), kValid, kValid},
      {"My_Bucket", kValid, kInvalidCharacters},
      {"tenant:bucket", kValid, kInvalidCharacters},
      {"", empty, empty},
      {"   ", empty, empty},
      {"ab", tooShort, tooShort},
      {std::string(64, 'b'), tooLong, tooLong},
      {"192.168.1.1", ip, ip},
      {"999.1.1.1", ip, ip},
      {"1.2.3.4.5", kValid, kValid},
      {"a..b", kInvalidCharacters, kInvalidCharacters},
      {"a.-b", kInvalidCharacters, kInvalidCharacters},
      {"a-.b", kInvalidCharacters, kInvalidCharacters},
      {"-abc", kInvalidCharacters, kInvalidCharacters},
      {"abc-", kInvalidCharacters, kInvalidCharacters},
      {".abc", kInvalidCharacters, kInvalidCharacters},
      {"_abc", kInvalidCharacters, kInvalidCharacters},
      {"abc_", kInvalidCharacters, kInvalidCharacters},
      {"ab c", kInvalidCharacters, kInvalidCharacters},
      {"abc!", kInvalidCharacters, kInvalidCharacters},
      {"b\xC3\xBC"
       "cket",
       kInvalidCharacters, kInvalidCharacters},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(messageOf(checkBucketName(c.name)), c.relaxed) << c.name;
    EXPECT_EQ(messageOf(checkBucketNameStrict(c.name)), c.strict) << c.name;
  }
}

TEST(ObjectNames, RejectBlankOverlongAndNonUtf8Keys) {
  const std::string empty = "Object name cannot be empty";
  const std::string tooLong = "Object name cannot be longer than 1024 characters";
  const std::string notUtf8 = "Object name with non UTF-8 strings are not supported";
  const std::pair<std::string, std::string> cases[] = {
      {"a", kValid},
      {" a/b.txt ", kValid},
      {"../x", kValid},
      {std::string(1024, 'k'), kValid},
      {"\xF0\x9F\x94\x91 \xF4\x8F\xBF\xBF \xEF\xBF\xBF \xC2\x80", kValid},
      {"", empty},
      {" \t\n", empty},
      {"\xE3\x80\x80\xC2\xA0", empty},  // ideographic and no-break spaces
      {std::string(1025, 'k'), tooLong},
      {std::string(1025, '\xFF'), tooLong},
      {"\xC0\xAF", notUtf8},          // overlong "/"
      {"\xE0\x80\xAF", notUtf8},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", notUtf8},  // overlong, four bytes
      {"\xED\xA0\x80", notUtf8},      // surrogate U+D800
      {"\xF4\x90\x80\x80", notUtf8},  // U+110000
      {"\xF5\x80\x80\x80", notUtf8},
      {"ok\xE2\x82", notUtf8},  // cut short
      {"\x80", notUtf8},        // stray continuation byte
      {"\xC3\x28", notUtf8},
      {" \xFF ", notUtf8},  // an invalid byte is not white space
  };
  for (const auto& [key, message] : cases) {
    EXPECT_EQ(messageOf(checkObjectName(key)), message) << key;
  }
}

TEST(RegionNames, OnlyLettersDigitsDotsHyphensAndUnderscores) {
  for (const std::string region : {"", "us-east-1", "eu_west.2", "Default"}) {
    EXPECT_TRUE(checkRegionName(region)) << region;
  }
  for (const std::string region :
       {"eu-1\r\nX-Injected: yes", "eu 1", "eu/1", "eu-1<", "caf\xC3\xA9"}) {
    const Status checked = checkRegionName(region);
    ASSERT_FALSE(checked) << region;
    EXPECT_EQ(checked.error().message,
              "the region \"" + region +
                  "\" holds a character other than letters, digits, \".\", \"-\" and \"_\"");
  }
}

TEST(Credentials, RefuseControlCharactersWithoutShowingTheKey) {
  for (const std::string key : {"", "AKIA1234", "p@ss w/rd+=", "caf\xC3\xA9"}) {
    EXPECT_TRUE(checkCredential(key, "secret key")) << key;
  }
  for (const std::string& key : {std::string("key\r"), std::string("a\nb"), std::string("a\0b", 3),
                                 std::string("del\x7f"), std::string("tab\t")}) {
    const Status checked = checkCredential(key, "secret key for host:9000");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "the secret key for host:9000 holds a control character");
  }
}

}  // namespace
}  // namespace store
