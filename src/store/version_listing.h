// The check that a bucket's version listing moves on page by page, and the gathering of each
// key's versions from it, so that a listing whose markers change while its entries do not advance
// still ends and one key with very many versions holds little memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "result/result.h"
#include "store/listing_progress.h"
#include "store/object_info.h"

namespace store {

// The most versions and delete markers gathered for one key. Each is moved on its own, so 100,000
// versions of one key are already far beyond any honest use; gathered, they take a few MiB.
inline constexpr std::size_t kMaxVersionsPerKey = 100'000;

// One key's versions and delete markers as a version listing gave them, newest first: the key
// held once and the version ids packed one after the other, each id once.
class KeyVersions {
 public:
  KeyVersions();
  KeyVersions(const KeyVersions&) = delete;
  KeyVersions& operator=(const KeyVersions&) = delete;

  const std::string& key() const { return key_; }
  std::size_t size() const { return ends_.size(); }
  // The id of the i-th entry (0: the newest) and whether it is a delete marker.
  std::string_view versionId(std::size_t i) const;
  bool deleteMarker(std::size_t i) const { return markers_[i]; }

  // Begins again with `key` and no entry.
  void reset(std::string key);
  // Adds an entry of key(): false when an entry with that id was added already.
  bool add(std::string_view versionId, bool deleteMarker);

 private:
  std::string key_;
  std::string ids_;                  // every id, one after the other
  std::vector<std::uint32_t> ends_;  // where each id ends in ids_
  std::vector<bool> markers_;        // which entries are delete markers
  std::unordered_set<std::uint32_t, std::function<std::size_t(std::uint32_t)>,
                     std::function<bool(std::uint32_t, std::uint32_t)>>
      index_;  // the entries by their id
};

// Follows the pages of one bucket's version listing in the order they came and gathers the
// entries of each key. Keys compare by their bytes, as S3 lists them.
class VersionListing {
 public:
  // Called with each key once its entries are all in (the next key began, or the listing ended),
  // and with a key at once when it has more than kMaxVersionsPerKey entries (`overCap`): its
  // further entries are passed over. False ends the listing (accept() then returns without an
  // error and without a next page).
  using KeyDone = std::function<bool(const KeyVersions& versions, bool overCap)>;

  explicit VersionListing(std::string bucket) : bucket_(std::move(bucket)) {}

  // Takes the page that answered the markers of nextKeyMarker() and nextVersionIdMarker() (both
  // empty: the first page) and hands `done` each key completed. An error, which names the bucket
  // (and the keys, cut to text::kExcerptBytes), when the page does not move the listing on: an
  // entry whose key comes before the one before it (or is that key, on a page asked to begin
  // after it because it went over the cap), a next marker pair that goes back to an
  // earlier key or was named before, or more than kMaxKeylessPages pages in a row with no new
  // entry that name a next one. At the last page the last key is handed to `done` as well.
  Status accept(const VersionPage& page, const KeyDone& done);

  // Where the next page begins: both empty after the last page (or after `done` said false).
  // After a key over the cap, its key with no version id, so that its other entries are skipped.
  const std::string& nextKeyMarker() const { return keyMarker_; }
  const std::string& nextVersionIdMarker() const { return versionIdMarker_; }

 private:
  Status takeEntry(const ListedVersion& entry, const KeyDone& done, std::size_t& newEntries,
                   bool& goOn);
  Status takeMarkers(const VersionPage& page);
  std::string doesNotMoveOn() const;

  std::string bucket_;
  KeyVersions current_;
  bool anyEntry_ = false;
  // After the current key went over the cap, its further entries are passed over on the page
  // where it did; the pages after it, asked to begin after the key, must not bring it again.
  enum class Skipping { no, onThisPage, asked };
  Skipping skipping_ = Skipping::no;
  std::string keyMarker_;
  std::string versionIdMarker_;
  std::set<std::string> idMarkersOfKey_;  // the version id markers named with keyMarker_
  std::size_t pagesWithoutNewEntry_ = 0;  // truncated pages in a row
};

}  // namespace store
