#include "store/version_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace store {
namespace {

// A page of entries ("key", "id", delete marker) naming the page after its last entry, or the
// last page when `truncated` is false.
VersionPage page(std::vector<ListedVersion> entries, bool truncated) {
  VersionPage result{std::move(entries), "", ""};
  if (truncated) {
    result.nextKeyMarker = result.versions.back().key;
    result.nextVersionIdMarker = result.versions.back().versionId;
  }
  return result;
}

// What a listing handed over: each key with its ids newest first ("*" after a delete marker's),
// or "KEY over the cap".
struct Outcome {
  std::vector<std::string> keys;
  int failingPage = -1;
  std::string failure;
};

Outcome takePages(const std::vector<VersionPage>& pages) {
  VersionListing listing("bkt");
  Outcome outcome;
  const VersionListing::KeyDone done = [&](const KeyVersions& versions, bool overCap) {
    std::string said = versions.key() + ":";
    for (std::size_t i = 0; i < versions.size(); ++i) {
      said += " " + std::string(versions.versionId(i)) + (versions.deleteMarker(i) ? "*" : "");
    }
    outcome.keys.push_back(overCap ? versions.key() + " over the cap" : said);
    return true;
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (Status accepted = listing.accept(pages[i], done); !accepted) {
      outcome.failingPage = static_cast<int>(i);
      outcome.failure = accepted.error().message;
      break;
    }
  }
  return outcome;
}

TEST(VersionListing, HandsOverEachKeyOnceWithItsVersionsAcrossPages) {
  const Outcome outcome = takePages({
      page({{"a", "1", false}, {"b", "3", false}, {"b", "2", true}}, true),
      // A store may bring the last entry again: it is no second version.
      page({{"b", "2", true}, {"b", "1", false}}, true),
      page({{"c", "9", false}}, false),
  });
  EXPECT_EQ(outcome.failingPage, -1) << outcome.failure;
  EXPECT_EQ(outcome.keys, (std::vector<std::string>{"a: 1", "b: 3 2* 1", "c: 9"}));
}

TEST(VersionListing, EndsAListingThatDoesNotMoveOn) {
  const std::string prefix = "the server's version listing of bkt does not move on: ";
  std::vector<VersionPage> sameEntries{page({{"k", "a", false}, {"k", "b", false}}, true)};
  for (int i = 0; i <= 101; ++i) {
    // The same two entries again, under a new marker pair each time.
    VersionPage again = page({{"k", "b", false}, {"k", "a", false}}, true);
    again.nextVersionIdMarker = "m" + std::to_string(i);
    sameEntries.push_back(std::move(again));
  }
  struct Case {
    std::vector<VersionPage> pages;
    int failingPage;
    std::string message;
  };
  const Case cases[] = {
      {{page({{"k", "a", false}}, true), page({{"k", "b", false}}, true),
        page({{"k", "a", false}}, true)},
       2,
       prefix + "the page after key k, version a was asked for before"},
      {{page({{"m", "1", false}}, true), page({{"a", "2", false}}, true)},
       1,
       prefix + "key a was listed after m"},
      {{page({{"m", "1", false}, {"a", "2", false}}, false)},
       0,
       prefix + "key a was listed after m"},
      {sameEntries, 101, prefix + "101 pages in a row bring no new entry"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = takePages(c.pages);
    EXPECT_EQ(outcome.failingPage, c.failingPage) << c.message;
    EXPECT_EQ(outcome.failure, c.message);
  }
}

TEST(VersionListing, AKeyOverTheCapIsHandedOverOnceAndItsOtherEntriesSkipped) {
  VersionListing listing("bkt");
  std::vector<std::string> said;
  const VersionListing::KeyDone done = [&](const KeyVersions& versions, bool overCap) {
    said.push_back(versions.key() +
                   (overCap ? " over the cap" : " " + std::to_string(versions.size())));
    return true;
  };
  const std::string key(1000, 'k');
  std::size_t id = 0;
  const auto fullPage = [&] {
    std::vector<ListedVersion> entries;
    for (int i = 0; i < 1000; ++i) {
      entries.push_back({key, std::to_string(id++), true});
    }
    return page(std::move(entries), true);
  };
  for (std::size_t pages = 0; pages * 1000 <= kMaxVersionsPerKey; ++pages) {
    ASSERT_TRUE(listing.accept(fullPage(), done));
  }
  EXPECT_EQ(said, std::vector<std::string>{key + " over the cap"});
  // The next page begins after every version of the key.
  EXPECT_EQ(listing.nextKeyMarker(), key);
  EXPECT_EQ(listing.nextVersionIdMarker(), "");
  EXPECT_FALSE(listing.accept(fullPage(), done));

  VersionListing honest("bkt");
  said.clear();
  ASSERT_TRUE(honest.accept(fullPage(), done));
  ASSERT_TRUE(honest.accept(page({{"next", "1", false}}, false), done));
  EXPECT_EQ(said, (std::vector<std::string>{key + " 1000", "next 1"}));
}

TEST(VersionListing, AKeyDoneThatSaysStopEndsTheListingWithoutANextPage) {
  VersionListing listing("bkt");
  int handed = 0;
  const VersionListing::KeyDone stop = [&](const KeyVersions&, bool) { return ++handed < 1; };
  ASSERT_TRUE(
      listing.accept(page({{"a", "1", false}, {"b", "1", false}, {"c", "1", false}}, true), stop));
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(listing.nextKeyMarker(), "");
}

}  // namespace
}  // namespace store
