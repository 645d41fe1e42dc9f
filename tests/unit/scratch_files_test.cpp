#include "move/scratch_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

class OldScratchFiles : public TempDirTest {
 protected:
  void write(const std::string& name) const { std::ofstream(dir_ / name) << "ciphertext"; }
};

TEST_F(OldScratchFiles, OnlyTheServicesOwnRegularFilesAreRemoved) {
  const std::vector<std::string> scratch = {"_tmp_out",    "_tmp_out.1",  "_tmp_out.10",
                                            "_tmp_out.32", "_tmp_out.33", "_tmp_out.5"};
  const std::vector<std::string> others = {"_tmp_out.0", "_tmp_out.05",     "_tmp_out.",
                                           "_tmp_out.x", "_tmp_out.5.part", "_tmp_out.-1",
                                           "_tmp_outs",  "x_tmp_out",       "_key.gpg"};
  for (const std::string& name : scratch) {
    write(name);
  }
  for (const std::string& name : others) {
    write(name);
  }
  // Things of other kinds under scratch names, a file with a second hard link (no file the
  // service made) and what a link points to stay.
  write("precious");
  fs::create_symlink(dir_ / "precious", dir_ / "_tmp_out.6");
  fs::create_hard_link(dir_ / "precious", dir_ / "_tmp_out.9");
  fs::create_directory(dir_ / "_tmp_out.7");
  ASSERT_EQ(::mkfifo((dir_ / "_tmp_out.8").c_str(), 0600), 0);

  EXPECT_EQ(removeOldScratchFiles(dir_.string()),
            "Scratch files of an earlier run: removed _tmp_out, _tmp_out.1, _tmp_out.5, "
            "_tmp_out.10, _tmp_out.32, _tmp_out.33");
  for (const std::string& name : scratch) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
  }
  for (const std::string& name : others) {
    EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "_tmp_out.6"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "precious"));
  EXPECT_TRUE(fs::is_directory(dir_ / "_tmp_out.7"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "_tmp_out.8"));
  EXPECT_EQ(fs::hard_link_count(dir_ / "_tmp_out.9"), 2U);

  EXPECT_EQ(removeOldScratchFiles(dir_.string()), std::nullopt);  // nothing left to say
}

TEST_F(OldScratchFiles, ADirectoryThatCannotBeReadIsSaid) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(removeOldScratchFiles(missing),
            "Scratch files of an earlier run: not looked for: open " + missing +
                ": No such file or directory");
}

}  // namespace
