#include "events/jetstream/nats_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string list;
  std::vector<std::string> hosts;  // empty: refused
  bool secure = false;
};

TEST(ParseNatsServers, TakesNatsAndTlsUrlsWithOptionalUserAndPort) {
  const Case cases[] = {
      {"nats://127.0.0.1:4222", {"127.0.0.1"}},
      {"nats://localhost", {"localhost"}},
      {"nats://a.example:4222,nats://b.example:4223", {"a.example", "b.example"}},
      {"nats://user:pass@host:4222", {"host"}},
      {"nats://token@host", {"host"}},
      {"nats://us:er:p@ss@host:1", {"host"}},  // the last "@" ends the user information
      {"nats://[::1]:4222", {"::1"}},
      {"nats://[::1]", {"::1"}},
      {"tls://nats.example:4222", {"nats.example"}, true},
      {"tls://nats.example:4222,tls://u:p@nats.example:4223",
       {"nats.example", "nats.example"},
       true},
      {"", {}},
      {"127.0.0.1:4222", {}},
      {"http://host:4222", {}},
      {"NATS://host", {}},
      {"nats://", {}},
      {"nats://:4222", {}},
      {"nats://host:", {}},
      {"nats://host:0", {}},
      {"nats://host:65536", {}},
      {"nats://host:+4", {}},
      {"nats://host:4222/", {}},
      {"nats://host/path", {}},
      {"nats://ho st", {}},
      {"nats://[::1", {}},
      {"nats://[zz]:4222", {}},
      {"nats://a,", {}},
      {"nats://a, nats://b", {}},
      {"nats://a,tls://a", {}},
      {"tls://a.example,tls://b.example", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("list \"" + c.list + "\"");
    const Result<std::vector<events::NatsServer>> servers = events::parseNatsServers(c.list);
    if (c.hosts.empty()) {
      EXPECT_FALSE(servers);
      continue;
    }
    ASSERT_TRUE(servers) << servers.error().message;
    ASSERT_EQ(servers->size(), c.hosts.size());
    for (std::size_t k = 0; k < c.hosts.size(); ++k) {
      EXPECT_EQ((*servers)[k].host, c.hosts[k]);
      EXPECT_EQ((*servers)[k].secure, c.secure);
    }
  }
}

TEST(PrintableServers, HidesPasswordsAndTokensOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"nats://host:4222", "nats://host:4222"},
      {"nats://user:secret@host:4222", "nats://user:***@host:4222"},
      {"nats://s3cr3t-token@host", "nats://***@host"},
      {"tls://a:b@h,nats://c@h", "tls://a:***@h,nats://***@h"},
      {"user:secret@host", "user:***@host"},
      {"nats://u:p@ss@host", "nats://u:***@host"},
  };
  for (const auto& [list, shown] : cases) {
    EXPECT_EQ(events::printableServers(list), shown);
  }
}

TEST(ParseNatsServers, RefusalsNeverShowTheSecret) {
  for (const std::string list : {"nats://user:secret@host:99999", "nats://user:secret@h,tls://h",
                                 "http://user:secret@h", "tls://user:secret@a,tls://b"}) {
    const Result<std::vector<events::NatsServer>> servers = events::parseNatsServers(list);
    ASSERT_FALSE(servers) << list;
    EXPECT_EQ(servers.error().message.find("secret"), std::string::npos) << servers.error().message;
    EXPECT_NE(servers.error().message.find("user:***@"), std::string::npos)
        << servers.error().message;
  }
}

}  // namespace
