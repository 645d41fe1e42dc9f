#include "service/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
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
  std::string bogus = "--bogus";
  const std::vector<char*> misuse = {bogus.data()};
  EXPECT_EQ(answerCommandLine(Invocation::Run, {}), std::nullopt);
  EXPECT_EQ(answerCommandLine(Invocation::Check, {}), std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_EQ(answerCommandLine(Invocation::Version, {}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), versionText());
  testing::internal::CaptureStderr();
  EXPECT_EQ(answerCommandLine(Invocation::Misuse, misuse), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), misuseText(misuse));
}

std::string misuseOf(std::vector<std::string> words) {
  std::vector<char*> args;
  for (std::string& word : words) {
    args.push_back(word.data());
  }
  return misuseText(args);
}

TEST(CommandLine, AMisuseNamesTheArgumentThatMakesItOne) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "--bogus"},
      {{""}, ""},
      {{"--check", "--verbose"}, "--verbose"},
      {{"--help", "--help"}, "--help"},
      {{"--check", "--version", "x"}, "x"},
      {{"--setup-nats", "--check"}, "--check"},
      {{"bad\x1b[2Jname"}, "bad\\x1b[2Jname"},
  };
  for (const auto& [args, named] : cases) {
    EXPECT_EQ(misuseOf(args), "sealrelay: unknown argument \"" + named +
                                  "\"\nRun \"sealrelay --help\" for the usage.\n");
  }
}

// Each row of the variables' table has its default and its meaning in the columns of the header
// row, and no line of the usage is wider than a terminal of 80 columns.
TEST(CommandLine, TheUsageFitsEightyColumnsInAlignedColumns) {
  std::istringstream lines(usageText());
  std::optional<std::pair<std::size_t, std::size_t>> columns;  // DEFAULT and MEANING, in the table
  std::size_t rows = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80U) << line;
    if (line.starts_with("  VARIABLE ")) {
      columns.emplace(line.find("DEFAULT"), line.find("MEANING"));
    } else if (line.empty()) {
      columns.reset();  // the table ends at its first blank line
    } else if (columns) {
      ++rows;
      EXPECT_EQ(line.find_first_not_of(' ', line.find(' ', 2)), columns->first) << line;
      EXPECT_EQ(line.find_first_not_of(' ', line.find(' ', columns->first)), columns->second)
          << line;
    }
  }
  EXPECT_GT(rows, 20U) << "the table was found";
}

}  // namespace
