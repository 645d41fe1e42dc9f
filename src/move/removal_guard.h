// The removal guard: the local object goes only when what was encrypted is the whole object,
// as it still is.
#pragma once

#include <cstdint>
#include <string>

#include "move/move_outcome.h"
#include "result/result.h"
#include "store/object_info.h"

namespace store {
class Client;
class ObjectReader;
}  // namespace store

// Removes the object (bucket, key) from the local store once its ciphertext is on the target,
// but only when it is still the version `read` read (a client may have written a new one, which
// has an event of its own to be handled by; the removal itself is conditional on the entity tag
// read, for a write after the check; with `versionId`, the HEAD and the DELETE are of that
// version, so a newer one neither goes nor stands in the way) and exactly `fedToGpg` bytes, as many
// as the store says it holds, went into gpg: a body that ends with its connection, without a stated
// length, can end early unnoticed. Each kept object prints why. An object already gone needs no
// removal and counts as moved.
Result<Outcome> removeIfWhole(store::Client& local, const std::string& bucket,
                              const std::string& key, const store::VersionId& versionId,
                              const store::ObjectReader& read, std::uint64_t fedToGpg);
