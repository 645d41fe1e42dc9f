#include "os/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace os {
namespace {

namespace fs = std::filesystem;

class OpenRegularFile : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write(dir_ / "victim", "precious");
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string read(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
};

TEST_F(OpenRegularFile, CreatesAndTruncatesAFileOfItsOwn) {
  const std::string path = (dir_ / "scratch").string();
  write(path, "old contents");
  Result<UniqueFd> fd = openRegularFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_EQ(read(path), "");
  ASSERT_TRUE(writeAll(fd->get(), "new", "write"));
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "blocking again once checked";
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  Result<UniqueFd> fresh = openRegularFile((dir_ / "fresh").string(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fresh) << fresh.error().message;
}

TEST_F(OpenRegularFile, RefusesWhatIsNoFileOfItsOwnWithoutChangingIt) {
  const fs::path victim = dir_ / "victim";
  fs::create_symlink(victim, dir_ / "symlink");
  fs::create_hard_link(victim, dir_ / "hardlink");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "directory");
  const struct {
    const char* name;
    int flags;
    std::string expected;
  } cases[] = {
      {"symlink", O_RDWR | O_CREAT | O_TRUNC, "Too many levels of symbolic links"},
      {"symlink", O_RDONLY, "Too many levels of symbolic links"},
      {"hardlink", O_RDWR | O_CREAT | O_TRUNC, "the file has another link"},
      {"fifo", O_RDWR | O_CREAT | O_TRUNC, "not a regular file"},
      {"fifo", O_WRONLY | O_CREAT | O_APPEND, "No such device or address"},  // no reader
      {"directory", O_RDONLY, "not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir_ / c.name).string();
    Result<UniqueFd> fd = openRegularFile(path, c.flags, 0600);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(fd.error().message, "open " + path + ": " + c.expected) << c.name;
  }
  EXPECT_EQ(read(victim), "precious");
}

// The files of OpenRegularFile, with holes punched in them.
class PunchHole : public OpenRegularFile {};

// The scratch file gives back the parts already uploaded: their blocks go, the file keeps its size
// and its other bytes; a descriptor open for reading only cannot punch.
TEST_F(PunchHole, GivesBackTheBlocksOfTheRangeAndKeepsTheRest) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string path = (dir_ / "sparse").string();
  std::string bytes(4 * kMiB, 'x');
  bytes.replace(3 * kMiB, 1, "y");
  write(path, bytes);
  Result<UniqueFd> fd = openRegularFile(path, O_RDWR);
  ASSERT_TRUE(fd) << fd.error().message;
  ASSERT_EQ(::fsync(fd->get()), 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd->get(), &before), 0);

  Status punched = punchHole(fd->get(), 0, 2 * kMiB);
  ASSERT_TRUE(punched) << punched.error().message;
  struct stat after {};
  ASSERT_EQ(::fstat(fd->get(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_LE(static_cast<std::uint64_t>(after.st_blocks) * 512,
            static_cast<std::uint64_t>(before.st_blocks) * 512 - 2 * kMiB);
  const std::string now = read(path);
  EXPECT_EQ(now.substr(0, 2 * kMiB), std::string(2 * kMiB, '\0'));
  EXPECT_EQ(now.substr(2 * kMiB), bytes.substr(2 * kMiB));

  Result<UniqueFd> reading = openRegularFile(path, O_RDONLY);
  ASSERT_TRUE(reading);
  Status refused = punchHole(reading->get(), 2 * kMiB, kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Bad file descriptor");
}

}  // namespace
}  // namespace os
