#include "settings/endpoint_setting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  std::string variable;
  std::string value;
  std::string expected;  // empty: accepted
};

TEST(CheckEndpointSetting, NamesTheVariableInFrontOfEachRefusal) {
  const Case cases[] = {
      {"TARGET_ENDPOINT", "s3.example.org", ""},
      {"LOCAL_ENDPOINT", "127.0.0.1:9000", ""},
      {"LOCAL_ENDPOINT", "[::1]:9000", ""},
      {"TARGET_ENDPOINT", "127.0.0.1:9000/bucket",
       "TARGET_ENDPOINT: Endpoint url cannot have fully qualified paths."},
      {"TARGET_ENDPOINT", "",
       "TARGET_ENDPOINT: Endpoint:  does not follow ip address or domain name standards."},
      {"LOCAL_ENDPOINT", "::1", "LOCAL_ENDPOINT: address ::1: too many colons in address"},
      {"TARGET_ENDPOINT", "host:abc",
       "TARGET_ENDPOINT: parse \"http://host:abc\": invalid port "
       "\":abc\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    const Status checked = checkEndpointSetting(c.variable, c.value, false);
    EXPECT_EQ(checked ? "" : checked.error().message, c.expected);
  }
}

// A scheme used to end in "too many colons in address", whose advice is to bracket IPv6.
TEST(CheckEndpointSetting, AnEndpointWithASchemeIsToldToLeaveItOut) {
  for (const std::string value : {"http://127.0.0.1:9000", "https://minio", "HTTP://minio:9000/"}) {
    SCOPED_TRACE(value);
    const Status checked = checkEndpointSetting("LOCAL_ENDPOINT", value, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "LOCAL_ENDPOINT: \"" + value +
                  "\" begins with a scheme; write host or host:port without it (HTTPS to the "
                  "target is TARGET_SSL=true)");
  }
}

}  // namespace
