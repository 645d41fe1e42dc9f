// The command line. The service takes no arguments; --version and --help answer and end, --check
// tries the settings without moving anything.
#pragma once

#include <optional>
#include <span>
#include <string>

// What the arguments after the program's name ask for.
enum class Invocation {
  Run,        // none: the service runs
  Check,      // exactly "--check": the settings are tried (check.h)
  SetupNats,  // exactly "--setup-nats": the broker's side is made (broker_setup.h)
  Version,    // exactly "--version"
  Help,       // exactly "--help"
  Misuse,     // anything else
};

Invocation parseCommandLine(std::span<char* const> args);

// "sealrelay VERSION".
std::string versionText();

// What the service does, every variable with its default and meaning in aligned columns, and
// where the manual is; no line is wider than 80 columns.
std::string usageText();

// The two lines of a misuse: "sealrelay: unknown argument "ARG"" naming the first argument not
// understood (or, when each is, the second: one is taken at most), its bytes escaped as
// text::printable does, and "Run "sealrelay --help" for the usage.".
std::string misuseText(std::span<char* const> args);

// Answers an invocation other than Run: the version or the usage on standard output (exit status
// 0), or misuseText(args) on standard error for a misuse (2). For Run, Check and SetupNats:
// nothing, and no exit status.
std::optional<int> answerCommandLine(Invocation invocation, std::span<char* const> args);
