/*
 * Gathers a bucket's versions key by key across pages and refuses a listing that stops advancing.
 * accept() gives each entry to takeEntry(), which hands the finished key to the callback when a
 * new one begins; takeMarkers() then settles where the next page starts. The current key and the
 * markers carry over between calls, so pages must be passed in order.
 */
#include "store/version_listing.h"

#include "text/excerpt.h"

namespace store {

// The set holds entry numbers, and its hash and equality read the ids through `this`; a copied set
// would still read the ids of the source object.
KeyVersions::KeyVersions()
    : index_(
          0, [this](std::uint32_t i) { return std::hash<std::string_view>{}(versionId(i)); },
          [this](std::uint32_t a, std::uint32_t b) { return versionId(a) == versionId(b); }) {}

// With the ids "ab" and "cde", ends_ is 2, 5 and entry 1 is the 3 bytes from offset 2.
std::string_view KeyVersions::versionId(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(ids_).substr(begin, ends_[i] - begin);
}

void KeyVersions::reset(std::string key) {
  key_ = std::move(key);
  index_.clear();
  ids_.clear();
  ends_.clear();
  markers_.clear();
}

// The entry is stored before the set is asked, because hashing its number reads the id back; a
// duplicate is then cut off again.
bool KeyVersions::add(std::string_view versionId, bool deleteMarker) {
  ids_.append(versionId);
  ends_.push_back(static_cast<std::uint32_t>(ids_.size()));
  markers_.push_back(deleteMarker);
  if (!index_.insert(static_cast<std::uint32_t>(ends_.size() - 1)).second) {
    ends_.pop_back();
    markers_.pop_back();
    ids_.resize(ends_.empty() ? 0 : ends_.back());
    return false;
  }
  return true;
}

std::string VersionListing::doesNotMoveOn() const {
  return "the server's version listing of " + bucket_ + " does not move on";
}

Status VersionListing::accept(const VersionPage& page, const KeyDone& done) {
  std::size_t newEntries = 0;
  bool goOn = true;
  for (const ListedVersion& entry : page.versions) {
    if (Status taken = takeEntry(entry, done, newEntries, goOn); !taken) {
      return taken;
    }
    if (!goOn) {
      keyMarker_.clear();
      versionIdMarker_.clear();
      return ok();
    }
  }
  if (page.nextKeyMarker.empty()) {
    keyMarker_.clear();
    versionIdMarker_.clear();
    // No further key will come to complete the last one, so it is handed over here, unless it was
    // already reported as over the cap.
    if (anyEntry_ && skipping_ == Skipping::no) {
      done(current_, false);
    }
    return ok();
  }
  pagesWithoutNewEntry_ = newEntries == 0 ? pagesWithoutNewEntry_ + 1 : 0;
  if (pagesWithoutNewEntry_ > kMaxKeylessPages) {
    return fail(doesNotMoveOn() + ": " + std::to_string(pagesWithoutNewEntry_) +
                " pages in a row bring no new entry");
  }
  return takeMarkers(page);
}

Status VersionListing::takeEntry(const ListedVersion& entry, const KeyDone& done,
                                 std::size_t& newEntries, bool& goOn) {
  const bool sameKey = anyEntry_ && entry.key == current_.key();
  if (anyEntry_ && (entry.key < current_.key() || (sameKey && skipping_ == Skipping::asked))) {
    return fail(doesNotMoveOn() + ": key " + text::excerpt(entry.key) + " was listed after " +
                text::excerpt(current_.key()));
  }
  if (sameKey && skipping_ == Skipping::onThisPage) {
    return ok();
  }
  if (!sameKey) {
    if (anyEntry_ && skipping_ == Skipping::no && !done(current_, false)) {
      goOn = false;
      return ok();
    }
    current_.reset(entry.key);
    anyEntry_ = true;
    skipping_ = Skipping::no;
  }
  // A repeated entry is no error but does not count as new, so pages of repeats run into the limit
  // in accept().
  if (!current_.add(entry.versionId, entry.deleteMarker)) {
    return ok();
  }
  ++newEntries;
  if (current_.size() > kMaxVersionsPerKey) {
    skipping_ = Skipping::onThisPage;
    goOn = done(current_, true);
    // The entries go but the key stays: later entries are compared with it, and takeMarkers() asks
    // for the page after it.
    current_.reset(current_.key());
  }
  return ok();
}

Status VersionListing::takeMarkers(const VersionPage& page) {
  std::string keyMarker = page.nextKeyMarker;
  std::string versionIdMarker = page.nextVersionIdMarker;
  if (skipping_ != Skipping::no) {
    keyMarker = current_.key();  // after every version of the key
    versionIdMarker.clear();
    skipping_ = Skipping::asked;
  }
  if (keyMarker < keyMarker_) {
    return fail(doesNotMoveOn() + ": the next page after key " + text::excerpt(keyMarker_) +
                " begins at key " + text::excerpt(keyMarker));
  }
  if (keyMarker != keyMarker_) {
    idMarkersOfKey_.clear();
  }
  // Under one key the id markers "v1", "v2", "v1" fail at the third, which would begin the same
  // pages again.
  if (!idMarkersOfKey_.insert(versionIdMarker).second) {
    return fail(doesNotMoveOn() + ": the page after key " + text::excerpt(keyMarker) +
                ", version " + text::excerpt(versionIdMarker) + " was asked for before");
  }
  keyMarker_ = std::move(keyMarker);
  versionIdMarker_ = std::move(versionIdMarker);
  return ok();
}

}  // namespace store
