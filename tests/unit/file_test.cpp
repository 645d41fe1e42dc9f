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

}  // namespace
}  // namespace os
