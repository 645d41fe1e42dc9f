#include "settings/metrics_setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
  std::string value;
  bool accepted;
  std::string host;
  std::uint16_t port;
};

TEST(ParseMetricsListen, AnIpAddressAndAPortOrNothing) {
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:1", true, "0.0.0.0", 1},
      {"[::1]:65535", true, "::1", 65535},
      {"[::]:9464", true, "::", 9464},
      {"localhost:9464", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":9464", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"::1:9464", false, "", 0},
      {"[127.0.0.1]:9464", false, "", 0},
      {"http://127.0.0.1:9464", false, "", 0},
      {" 127.0.0.1:9464", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("METRICS_LISTEN=\"" + c.value + "\"");
    const auto parsed = parseMetricsListen(c.value);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (c.accepted) {
      ASSERT_TRUE(parsed->has_value());
      EXPECT_EQ((*parsed)->host, c.host);
      EXPECT_EQ((*parsed)->port, c.port);
    } else {
      EXPECT_EQ(parsed.error().message,
                "METRICS_LISTEN: \"" + c.value +
                    "\" is not HOST:PORT with an IP address as HOST (IPv6 in brackets, such as "
                    "[::1]:9464) and a port from 1 to 65535");
    }
  }
}

TEST(ParseMetricsListen, EmptyMeansNoEndpoint) {
  const auto parsed = parseMetricsListen("");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->has_value());
}

}  // namespace
