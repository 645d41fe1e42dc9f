// The store client addressing Amazon S3 through an HTTP proxy: the bucket goes in the host name
// and every request goes to the proxy HTTP_PROXY names. Without internet access the forward proxy
// (tests/stores/forward-proxy.js) sends every request to the test RGW, which takes
// s3.amazonaws.com as its DNS name: it reads the bucket from the host and checks the signature
// over that host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "rgw_support.h"
#include "store/client.h"
#include "store/http.h"

extern char** environ;

namespace store {
namespace {

constexpr const char* kAmazonEndpoint = "s3.amazonaws.com";

// The proxy script: beside this source file when it was compiled from an absolute path, otherwise
// relative to the repository root, where the tests are run.
std::string forwardProxyScript() {
  const std::filesystem::path beside =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "stores" / "forward-proxy.js";
  return beside.is_absolute() && std::filesystem::exists(beside) ? beside.string()
                                                                 : "tests/stores/forward-proxy.js";
}

// The "127.0.0.1:PORT" at the end of a line such as "forward-proxy admin on 127.0.0.1:PORT".
std::string addressAfter(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix)) {
    return "";
  }
  std::string address = line.substr(prefix.size());
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) {
    address.pop_back();
  }
  return address;
}

// The forward proxy as a child process, up from construction to destruction.
class ForwardProxy {
 public:
  explicit ForwardProxy(const std::string& upstream) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {"node", forwardProxyScript(), "--upstream", upstream};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      ADD_FAILURE() << "cannot start node";
      return;
    }
    readAddresses(out[0]);
  }

  ~ForwardProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // "http://127.0.0.1:PORT", the value for HTTP_PROXY.
  std::string url() const { return "http://" + endpoint_; }

  // The request lines the proxy has seen, such as "GET http://bucket.s3.amazonaws.com/key".
  std::vector<std::string> seen() const {
    Connection admin{TransportOptions{}};
    auto answer = admin.perform({"GET", "http://" + adminEndpoint_ + "/seen", {}, {}});
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "the proxy's admin port does not answer";
      return {};
    }
    return nlohmann::json::parse(answer->body).get<std::vector<std::string>>();
  }

 private:
  // Reads the start-up lines; the listening line comes last.
  void readAddresses(int fd) {
    FILE* lines = ::fdopen(fd, "r");
    char line[256];
    while (endpoint_.empty() && std::fgets(line, sizeof line, lines) != nullptr) {
      if (std::string admin = addressAfter(line, "forward-proxy admin on "); !admin.empty()) {
        adminEndpoint_ = admin;
      }
      endpoint_ = addressAfter(line, "forward-proxy listening on ");
    }
    std::fclose(lines);
    EXPECT_FALSE(endpoint_.empty()) << "the forward proxy did not start";
  }

  pid_t pid_ = -1;
  std::string endpoint_;
  std::string adminEndpoint_;
};

// Request lines without their query strings, which carry upload ids.
std::vector<std::string> withoutQueries(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    line = line.substr(0, line.find('?'));
  }
  return lines;
}

class ProxiedStore : public testing::Test {
 protected:
  static void SetUpTestSuite() { initTransport(); }
  // Without the store or the proxy there is nothing to test.
  void SetUp() override { ASSERT_FALSE(HasFailure()); }

  std::unique_ptr<Client> makeClient(const std::string& endpoint, const std::string& secretKey) {
    auto client = Client::create({endpoint, account_.accessKey, secretKey, false, "us-east-1",
                                  TransportOptions::fromEnvironment()});
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
  }

  // A client built while HTTP_PROXY names the forward proxy; it keeps the setting it read then.
  std::unique_ptr<Client> clientThroughProxy(const std::string& endpoint,
                                             const std::string& secretKey) {
    ::setenv("HTTP_PROXY", proxy_.url().c_str(), 1);
    auto client = makeClient(endpoint, secretKey);
    ::unsetenv("HTTP_PROXY");
    return client;
  }

  std::unique_ptr<Client> amazonClient(const std::string& secretKey) {
    return clientThroughProxy(kAmazonEndpoint, secretKey);
  }

  std::unique_ptr<Client> directClient() {
    return makeClient(account_.endpoint, account_.secretKey);
  }

  RgwAccount account_ = rgwAccount();
  ForwardProxy proxy_{account_.endpoint};
};

TEST_F(ProxiedStore, AmazonRequestsCarryTheBucketInTheHostAndGoThroughTheProxy) {
  auto client = amazonClient(account_.secretKey);
  const std::string bucket = uniqueBucket("proxied");
  const std::string key = "notes dir/ünï 日本.txt";
  const std::string body = "sent through the proxy\n";

  Status made = client->makeBucket(bucket, "us-east-1");
  ASSERT_TRUE(made) << made.error().message;
  MemoryFile file(body);
  auto sent = client->uploadFromFile(bucket, key, file.fd(), UploadOptions{});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, body.size());
  EXPECT_EQ(readObject(*client, bucket, key), body);
  // The same object path style, straight from the store: the bucket really came from the host.
  EXPECT_EQ(readObject(*directClient(), bucket, key), body);
  Result<Removal> removed = client->removeObject(bucket, key);
  EXPECT_EQ(removed, Removal::removed) << (removed ? "" : removed.error().message);
  auto bucketRemoved = client->execute(objectCall("DELETE", bucket, ""));
  ASSERT_TRUE(bucketRemoved) << bucketRemoved.error().message;
  EXPECT_EQ(bucketRemoved->status, 204) << bucketRemoved->body;

  const std::string root = "http://" + bucket + ".s3.amazonaws.com/";
  const std::string object = root + "notes%20dir/%C3%BCn%C3%AF%20%E6%97%A5%E6%9C%AC.txt";
  const std::vector<std::string> expected = {
      "PUT " + root,    // bucket creation
      "PUT " + object,  // the upload: the body fits one part
      "GET " + object,  // read-back
      "DELETE " + object, "DELETE " + root,
  };
  EXPECT_EQ(withoutQueries(proxy_.seen()), expected);
}

TEST_F(ProxiedStore, TheStoreChecksTheSignatureOverTheBucketHost) {
  const std::string bucket = uniqueBucket("signed");
  ASSERT_TRUE(amazonClient(account_.secretKey)->makeBucket(bucket, "us-east-1"));
  auto refused = amazonClient(account_.secretKey + "x")->bucketExists(bucket);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Access Denied.");
  auto exists = amazonClient(account_.secretKey)->bucketExists(bucket);
  ASSERT_TRUE(exists) << exists.error().message;
  EXPECT_TRUE(*exists);
  const std::string root = "http://" + bucket + ".s3.amazonaws.com/";
  const std::vector<std::string> expected = {"PUT " + root, "HEAD " + root, "HEAD " + root};
  EXPECT_EQ(proxy_.seen(), expected);
}

TEST_F(ProxiedStore, ALoopbackEndpointGoesDirectDespiteHttpProxy) {
  auto client = clientThroughProxy(account_.endpoint, account_.secretKey);
  const std::string bucket = uniqueBucket("direct");
  Status made = client->makeBucket(bucket, "us-east-1");
  ASSERT_TRUE(made) << made.error().message;
  MemoryFile file("not proxied");
  auto sent = client->uploadFromFile(bucket, "direct key", file.fd(), UploadOptions{});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(readObject(*client, bucket, "direct key"), "not proxied");
  EXPECT_EQ(proxy_.seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace store
