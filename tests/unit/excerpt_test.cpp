#include "text/excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

TEST(Excerpt, KeepsAShortTextAndCutsALongOneSayingHowMuch) {
  EXPECT_EQ(excerpt(""), "");
  EXPECT_EQ(excerpt(std::string(kExcerptBytes, 'a')), std::string(kExcerptBytes, 'a'));
  EXPECT_EQ(excerpt(std::string(kExcerptBytes + 1, 'a')),
            std::string(kExcerptBytes, 'a') + "... (1 more bytes)");
  EXPECT_EQ(excerpt(std::string(4194000, 'x')), std::string(kExcerptBytes, 'x') + "... (" +
                                                    std::to_string(4194000 - kExcerptBytes) +
                                                    " more bytes)");
}

TEST(Excerpt, NeverSplitsAUtf8Sequence) {
  // "日" is three bytes: a cut after four bytes keeps "a" and leaves "日日" out whole.
  EXPECT_EQ(excerpt("a\xE6\x97\xA5\xE6\x97\xA5", 4), "a\xE6\x97\xA5... (3 more bytes)");
  EXPECT_EQ(excerpt("a\xE6\x97\xA5\xE6\x97\xA5", 5), "a\xE6\x97\xA5... (3 more bytes)");
  EXPECT_EQ(excerpt("a\xE6\x97\xA5\xE6\x97\xA5", 3), "a... (6 more bytes)");
  // Bytes that are no UTF-8 are cut where asked.
  EXPECT_EQ(excerpt("\x80\x80\x80\x80\x80\x80", 2), "\x80\x80... (4 more bytes)");
}

}  // namespace
}  // namespace text
