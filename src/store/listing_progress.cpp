/*
 * Compares each page with the last key and the keyless run kept from earlier pages, so pages must
 * come in listing order.
 */
#include "store/listing_progress.h"

#include "text/excerpt.h"

namespace store {

Status ListingProgress::accept(const std::string& token, const ObjectPage& page) {
  const std::string doesNotMoveOn = "the server's listing of " + bucket_ + " does not move on";
  for (const std::string& key : page.keys) {
    if (anyKey_ && !(lastKey_ < key)) {
      return fail(doesNotMoveOn + ": key " + text::excerpt(key) + " was listed after " +
                  text::excerpt(lastKey_));
    }
    lastKey_ = key;
    anyKey_ = true;
  }
  // A last page ends here uncounted, with or without keys.
  if (page.nextToken.empty()) {
    return ok();
  }
  if (!token.empty() && page.nextToken == token) {
    return fail(doesNotMoveOn);
  }
  // A page with keys restarts the run; the 101st keyless page in a row fails.
  keylessPages_ = page.keys.empty() ? keylessPages_ + 1 : 0;
  if (keylessPages_ > kMaxKeylessPages) {
    return fail(doesNotMoveOn + ": " + std::to_string(keylessPages_) +
                " pages in a row name no key");
  }
  return ok();
}

}  // namespace store
