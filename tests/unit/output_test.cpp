#include "output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// Standard output goes to a temporary file while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string text() const {
    std::string text;
    char buffer[4096];
    std::rewind(file_);
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      text.append(buffer, got);
    }
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(ObjectLines, TagTheLinesOfTheirThreadOnceTagsAreOn) {
  const CapturedStdout out;
  {
    const ObjectLines lines("b", "k");
    printLine("tags are off");
  }
  tagObjectLines();
  printLine("no object in hand");
  {
    const ObjectLines lines("b", "dir/k\n");  // the tag is escaped like the rest of the line
    printLine("one");
    {
      const ObjectLines inner("c", "x");
      printLine("two");
    }
    printLine("three\tend");
    std::thread([] { printLine("another thread"); }).join();
  }
  printLine("done");
  EXPECT_EQ(out.text(),
            "tags are off\n"
            "no object in hand\n"
            "[b/dir/k\\n] one\n"
            "[c/x] two\n"
            "[b/dir/k\\n] three\\tend\n"
            "another thread\n"
            "done\n");
}

TEST(FormatMap, PrintsEntriesInAscendingByteOrder) {
  const struct {
    std::map<std::string, std::string> map;
    std::string expected;
  } cases[] = {
      {{}, "map[]"},
      {{{"a", "1"}}, "map[a:1]"},
      {{{"b", "2"}, {"a", "1"}}, "map[a:1 b:2]"},
      {{{"content-type", "text/plain"}, {"X-Amz-Meta-Gpg", ""}},
       "map[X-Amz-Meta-Gpg: content-type:text/plain]"},
      {{{"k", "a b:c"}}, "map[k:a b:c]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMap(c.map), c.expected);
    EXPECT_EQ(formatMap(c.map, "user_meta: "), "user_meta: " + c.expected);
  }
}

TEST(Printable, EscapesWhatCouldEndOrBendALineAndKeepsTheRest) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text: 1/2 %20 ~", "plain text: 1/2 %20 ~"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91 \xE6\x97\xA5",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x91 \xE6\x97\xA5"},
      {"a\nSuccessfully uploaded bytes:  999", "a\\nSuccessfully uploaded bytes:  999"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0esc\x1b[2J bel\x07 del\x7f", 21), "nul\\x00esc\\x1b[2J bel\\x07 del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u0085 \\u009b"},
      {"sep \xE2\x80\xA8 \xE2\x80\xA9", "sep \\u2028 \\u2029"},
      {"bidi \xE2\x80\xAE \xE2\x81\xA6", "bidi \\u202e \\u2066"},
      {"bad \xFF \xC3 \xC0\xAF \xED\xA0\x80", "bad \\xff \\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
      {"backslash \\n stays", "backslash \\n stays"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.expected);
  }
}

}  // namespace
