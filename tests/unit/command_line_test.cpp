#include "service/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Invocation parse(std::vector<std::string> words) {
  std::vector<char*> args;
  for (std::string& word : words) {
    args.push_back(word.data());
  }
  return parseCommandLine(args);
}

TEST(CommandLine, OnlyNoneOrOneOfTheThreeOptionsAloneIsUnderstood) {
  EXPECT_EQ(parse({}), Invocation::Run);
  EXPECT_EQ(parse({"--version"}), Invocation::Version);
  EXPECT_EQ(parse({"--help"}), Invocation::Help);
  EXPECT_EQ(parse({"--check"}), Invocation::Check);
  for (const std::vector<std::string>& misuse :
       std::vector<std::vector<std::string>>{{""},
                                             {"-h"},
                                             {"-V"},
                                             {"--HELP"},
                                             {"--help="},
                                             {"--version", "--help"},
                                             {"--help", "--help"},
                                             {"--check", "--check"},
                                             {"--check=1"},
                                             {"run"}}) {
    EXPECT_EQ(parse(misuse), Invocation::Misuse) << testing::PrintToString(misuse);
  }
}

TEST(CommandLine, AnswersWithTheExitStatusAndNothingForARunOrACheck) {
  EXPECT_EQ(answerCommandLine(Invocation::Run), std::nullopt);
  EXPECT_EQ(answerCommandLine(Invocation::Check), std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_EQ(answerCommandLine(Invocation::Version), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), versionText());
  testing::internal::CaptureStderr();
  EXPECT_EQ(answerCommandLine(Invocation::Misuse), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), usageText());
}

}  // namespace
