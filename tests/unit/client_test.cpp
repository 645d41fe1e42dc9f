#include "store/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace store {
namespace {

TEST(ClientCreate, RefusesWhatRequestsCouldNotCarry) {
  const std::string directory = ::testing::TempDir();
  const struct {
    std::function<void(ClientOptions&)> adjust;
    std::string error;  // "" when accepted
  } cases[] = {
      {[](ClientOptions& o) { o.region = ""; }, ""},
      {[](ClientOptions& o) { o.region = "eu-1\r\nX: y"; },
       "the region \"eu-1\r\nX: y\" holds a character other than letters, digits, \".\", \"-\" "
       "and \"_\""},
      {[](ClientOptions& o) { o.accessKey = "ak\n"; },
       "the access key for 127.0.0.1:9000 holds a control character"},
      {[](ClientOptions& o) { o.secretKey = "sk\r"; },
       "the secret key for 127.0.0.1:9000 holds a control character"},
      // The extra CA file counts only under TLS.
      {[&](ClientOptions& o) { o.transport.extraCaFile = directory; }, ""},
      {[&](ClientOptions& o) {
         o.secure = true;
         o.transport.extraCaFile = directory;
       },
       "SSL_CERT_FILE " + directory + " is a directory, not a file of PEM certificates"},
      {[](ClientOptions& o) { o.endpoint = "127.0.0.1:99999"; },
       R"(parse "http://127.0.0.1:99999": invalid port ":99999" after host)"},
  };
  for (const auto& c : cases) {
    // Built whole rather than assigned field by field: GCC 12 at -O3 takes the assignment of a
    // short literal to a new string for a read of uninitialized bytes.
    ClientOptions options{.endpoint = "127.0.0.1:9000",
                          .accessKey = "ak",
                          .secretKey = "sk",
                          .region = "us-east-1",
                          .transport = {}};
    c.adjust(options);
    const auto client = Client::create(options);
    EXPECT_EQ(client ? "" : client.error().message, c.error);
  }
}

}  // namespace
}  // namespace store
