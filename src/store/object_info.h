// What the store tells of its objects: which version a call is about, the version a read saw, a
// HEAD's answer and a page of a listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/header.h"

namespace store {

// Which version of an object a call is about: none for the current one (the only one in a bucket
// without versioning); else the version id as the store gave it, "null" (the version written while
// versioning was off or suspended) included.
using VersionId = std::optional<std::string>;

// What a read of an object saw of its version, to notice a later rewrite.
struct ObjectVersion {
  std::string eTag;
  std::string lastModified;
  bool operator==(const ObjectVersion&) const = default;
};

// What a HEAD on an object told of it.
struct ObjectHead {
  ObjectVersion version;
  std::optional<std::uint64_t> size;       // its Content-Length; none when absent or not a number
  std::optional<std::string> contentType;  // none when the answer names none
  Headers userMetadata;                    // the x-amz-meta-* headers, names lower-cased
};

// One page of a bucket's listing.
struct ObjectPage {
  std::vector<std::string> keys;  // in the store's order, decoded
  // Keys of an encoded answer that cannot be decoded (a stray "%"), as sent; not among `keys`.
  std::vector<std::string> badlyEncodedKeys;
  std::string nextToken;  // continuation token of the next page; empty after the last
};

// One entry of a bucket's version listing: a version with data, or a delete marker.
struct ListedVersion {
  std::string key;  // decoded
  std::string versionId;
  bool deleteMarker = false;
  bool operator==(const ListedVersion&) const = default;
};

// One page of a bucket's version listing (ListObjectVersions): keys in order, each key's
// versions newest first.
struct VersionPage {
  std::vector<ListedVersion> versions;
  // Where the next page begins; both empty after the last.
  std::string nextKeyMarker;
  std::string nextVersionIdMarker;
};

}  // namespace store
