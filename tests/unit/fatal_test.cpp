#include "fatal.h"

#include <gtest/gtest.h>

namespace {

TEST(FatalLine, DateAndTimeArePaddedBeforeTheText) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 5;
  time.tm_hour = 7;
  time.tm_min = 3;
  time.tm_sec = 9;
  EXPECT_EQ(fatalLine(time, "exit status 2"), "2026/01/05 07:03:09 exit status 2\n");
  time.tm_hour = 23;
  EXPECT_EQ(fatalLine(time, ""), "2026/01/05 23:03:09 \n");
}

TEST(FatalLine, ATextFromOutsideStaysOneLine) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mday = 1;
  EXPECT_EQ(fatalLine(time, "no\n2026/01/01 00:00:00 forged\r"),
            "2026/01/01 00:00:00 no\\n2026/01/01 00:00:00 forged\\r\n");
}

TEST(FatalStop, WritesOneLineToStandardErrorAndExitsWithOne) {
  EXPECT_EXIT(fatalStop(Error{"The specified key does not exist."}), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} The specified key does not "
              "exist\\.\n$");
}

}  // namespace
