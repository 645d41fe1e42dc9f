#include "store/listing_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace store {
namespace {

struct Page {
  std::string askedWith;  // the token the page answered
  std::vector<std::string> keys;
  std::string nextToken;
};

// The first failure of the pages taken in order, as (index of the page, text); -1 when none.
std::pair<int, std::string> firstFailure(const std::vector<Page>& pages) {
  ListingProgress progress("bkt");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Status accepted =
        progress.accept(pages[i].askedWith, ObjectPage{pages[i].keys, {}, pages[i].nextToken});
    if (!accepted) {
      return {static_cast<int>(i), accepted.error().message};
    }
  }
  return {-1, ""};
}

TEST(ListingProgress, TakesKeysThatComeAfterEachOtherInTheBytesOfTheirUtf8Form) {
  const std::vector<std::vector<Page>> listings = {
      {{"", {"a", "b"}, "1"}, {"1", {"c"}, ""}},
      {{"", {}, ""}},
      // Upper case before lower case, ASCII before every multi-byte character, and by bytes
      // beyond the Basic Multilingual Plane (UTF-16 would put U+FFFD after U+1F600).
      {{"", {"Z", "a", "z", "\x7f", "\xc3\xbc", "\xef\xbf\xbd", "\xf0\x9f\x98\x80"}, ""}},
      {{"", {"a"}, "1"}, {"1", {"a "}, "2"}, {"2", {"a/"}, ""}},
      // A store may end a page early, even with no key.
      {{"", {"a"}, "1"}, {"1", {}, "2"}, {"2", {}, "3"}, {"3", {"b"}, ""}},
  };
  for (const std::vector<Page>& pages : listings) {
    EXPECT_EQ(firstFailure(pages).first, -1) << firstFailure(pages).second;
  }
}

TEST(ListingProgress, EndsAListingThatDoesNotMoveOn) {
  struct Case {
    std::vector<Page> pages;
    int failingPage;
    std::string message;
  };
  const std::string prefix = "the server's listing of bkt does not move on";
  const Case cases[] = {
      // The same keys again under a new token, on every page.
      {{{"", {"a", "b"}, "t1"}, {"t1", {"a", "b"}, "t2"}, {"t2", {"a", "b"}, "t3"}},
       1,
       prefix + ": key a was listed after b"},
      {{{"", {"a", "b"}, "t1"}, {"t1", {"b", "c"}, "t2"}},
       1,
       prefix + ": key b was listed after b"},
      {{{"", {"b", "a"}, ""}}, 0, prefix + ": key a was listed after b"},
      {{{"", {"a", "a"}, ""}}, 0, prefix + ": key a was listed after a"},
      {{{"", {"a"}, "t1"}, {"t1", {"b"}, "t1"}}, 1, prefix},
      // Bytes, not signed chars: "\xc3\xbc" (ü) comes after "z".
      {{{"", {"\xc3\xbc", "z"}, ""}}, 0, prefix + ": key z was listed after \xc3\xbc"},
  };
  for (const Case& c : cases) {
    const auto [page, message] = firstFailure(c.pages);
    EXPECT_EQ(page, c.failingPage) << c.message;
    EXPECT_EQ(message, c.message);
  }
}

TEST(ListingProgress, EndsAListingOfTooManyKeylessPagesInARow) {
  std::vector<Page> pages = {{"", {"a"}, "t0"}};
  for (std::size_t i = 1; i <= kMaxKeylessPages + 1; ++i) {
    pages.push_back({"t" + std::to_string(i - 1), {}, "t" + std::to_string(i)});
  }
  const auto [page, message] = firstFailure(pages);
  EXPECT_EQ(page, static_cast<int>(kMaxKeylessPages) + 1);
  EXPECT_EQ(message, "the server's listing of bkt does not move on: " +
                         std::to_string(kMaxKeylessPages + 1) + " pages in a row name no key");

  pages.back().nextToken = "";  // the last one ends the listing instead
  EXPECT_EQ(firstFailure(pages).first, -1);
}

}  // namespace
}  // namespace store
