// The check that a bucket's listing moves on page by page, so that a listing whose continuation
// tokens change while its keys do not advance still ends.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "result/result.h"
#include "store/object_info.h"

namespace store {

// The most pages in a row that may bring no key while they name a next page. A store may end a
// page early with none, but not for ever.
inline constexpr std::size_t kMaxKeylessPages = 100;

// Follows the pages of one bucket's listing in the order they came. Keys compare as S3 lists
// them: by the bytes of their UTF-8 form (std::string compares bytes as unsigned char).
class ListingProgress {
 public:
  explicit ListingProgress(std::string bucket) : bucket_(std::move(bucket)) {}

  // Takes the page that answered `token` (empty: the first page). An error, which names the
  // bucket (and the keys, cut to text::kExcerptBytes), when the page does not move the listing on:
  // a key that does not come after the one before it (on this page or the last key of the pages
  // before), a next token equal to the one asked with, or more than kMaxKeylessPages pages in a row
  // without a key that name a next one.
  Status accept(const std::string& token, const ObjectPage& page);

 private:
  std::string bucket_;
  std::string lastKey_;  // the last key of the pages so far; "" before the first key
  bool anyKey_ = false;
  std::size_t keylessPages_ = 0;  // truncated pages without a key, in a row
};

}  // namespace store
