// Progress lines on standard output, each written at once with no buffering in between.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Writes text::printable(`text`) and a line feed to standard output, copying `text` only when it
// needs escapes; the line begins with the tag of the object in hand on this thread, if any
// (ObjectLines). Thread-safe: each line is written whole under one lock for the process, the rest
// of a short write before any other line, so lines of several threads never mix on a pipe or a
// stream socket. Failures are ignored: a closed or full standard output must not stop the
// service.
void printLine(std::string_view text);

// Writes text::printable(`text`) and a line feed to standard error in the same way and under the
// same lock as printLine, untagged: a note on how the service runs that ends nothing (a fatal stop
// has its own line, fatal.h).
void printNote(std::string_view text);

// Writes `line`, printable already and ending with its line feed, to standard error as the last
// line of the process: under the lock of printLine, so that it never lands inside a line of
// another thread (both streams may share one socket), which it waits for at most a second, since
// a standard output that never drains must not hold the end. The lock stays taken: no line
// follows it. For the fatal stop.
void printLastLine(std::string_view line);

// "[BUCKET/KEY] ": what begins every line about one object while several are in flight.
std::string objectTag(std::string_view bucket, std::string_view key);

// While it lives, every line its thread prints begins with objectTag(bucket, key), so that the
// lines of objects in flight side by side can be told apart. Nests: the tag before it comes back
// when it ends.
class ObjectLines {
 public:
  ObjectLines(std::string_view bucket, std::string_view key);
  ~ObjectLines();
  ObjectLines(const ObjectLines&) = delete;
  ObjectLines& operator=(const ObjectLines&) = delete;

 private:
  std::string previous_;
};

// The local time as "YYYY/MM/DD HH:MM:SS".
std::string timestamp(const std::tm& localTime);

// The local time now.
std::tm localTimeNow();
