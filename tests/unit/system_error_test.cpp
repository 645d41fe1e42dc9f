#include "os/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace os {
namespace {

// The texts are the ones strerror and strsignal give (this test runs on one thread, where they
// are safe), for every number the system knows and for some it does not.
TEST(SystemError, TextsAreTheSystemsForKnownAndUnknownNumbers) {
  for (int code = -1; code < 200; ++code) {
    EXPECT_EQ(errorText(code), std::strerror(code)) << code;
  }
  for (int signal = -1; signal < 80; ++signal) {
    EXPECT_EQ(signalText(signal), strsignal(signal)) << signal;
  }
  EXPECT_EQ(errorText(ENOENT), "No such file or directory");
  EXPECT_EQ(signalText(SIGKILL), "Killed");
  EXPECT_EQ(signalText(SIGRTMIN + 2), "Real-time signal 2");
}

TEST(SystemError, NamesTheCallAndTakesErrnoByDefault) {
  errno = ENOSPC;
  EXPECT_EQ(systemError("write _tmp_out").message, "write _tmp_out: No space left on device");
  EXPECT_EQ(systemError("open x", EACCES).message, "open x: Permission denied");
}

}  // namespace
}  // namespace os
