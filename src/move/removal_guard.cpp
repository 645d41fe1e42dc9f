#include "move/removal_guard.h"

#include <optional>

#include "output/output.h"
#include "store/client.h"

namespace {

Outcome alreadyGone(const std::string& key) {
  printLine(alreadyGoneLine(key));
  return Outcome::moved;  // its ciphertext is on the target and it is not local any more
}

Outcome keptAsChanged(const std::string& key) {
  printLine("Object " + key + " changed while it was handled; the new version is kept");
  return Outcome::kept;  // the new version has an event of its own
}

}  // namespace

Result<Outcome> removeIfWhole(store::Client& local, const std::string& bucket,
                              const std::string& key, const store::VersionId& versionId,
                              const store::ObjectReader& read, std::uint64_t fedToGpg) {
  Result<std::optional<store::ObjectHead>> current = local.statObject(bucket, key, versionId);
  if (!current) {
    return std::unexpected(current.error());
  }
  if (!*current) {
    return alreadyGone(key);
  }
  if ((*current)->version != read.version()) {
    return keptAsChanged(key);
  }
  const std::optional<std::uint64_t> size =
      read.statedSize() ? read.statedSize() : (*current)->size;
  if (!size) {
    printLine("Object " + key + " is kept: the store states no size to check the " +
              std::to_string(fedToGpg) + " bytes read against");
    return Outcome::kept;
  }
  if (*size != fedToGpg) {
    printLine("Object " + key + " was read as " + std::to_string(fedToGpg) + " of its " +
              std::to_string(*size) + " bytes; the local object is kept");
    return Outcome::kept;
  }
  // Conditional on the entity tag read, so that a version written since the check is kept. A
  // named version never changes, and a store refuses a condition beside a version id.
  const std::string_view ifMatch = versionId ? std::string_view() : read.version().eTag;
  Result<store::Removal> removed = local.removeObject(bucket, key, ifMatch, versionId);
  if (!removed) {
    return std::unexpected(removed.error());
  }
  switch (*removed) {
    case store::Removal::changed:
      return keptAsChanged(key);
    case store::Removal::absent:
      return alreadyGone(key);
    case store::Removal::removed:
      break;
  }
  return Outcome::moved;
}
