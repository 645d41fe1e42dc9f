// gpg as the encrypter of one object: the object's bytes go into gpg, its OpenPGP message into
// the transfer's scratch file.
#pragma once

#include <cstdint>

#include "move_outcome.h"
#include "store/parts.h"
#include "transfers.h"

namespace store {
class ObjectReader;
}  // namespace store

// Streams the object through gpg, encrypting for transfer.keyFile, into the scratch file open at
// `scratch` (transfer.scratchFile, named in error texts) and through `parts`, which computes the
// upload's part checksums on the way, and returns how many bytes of the object went into gpg. A
// failed read of the object concerns the object (one no longer there is gone); gpg failing, or
// not writing an OpenPGP message, or a failed write of the scratch file, concerns the service; a
// gpg failure is told as the key's own state when the key can no longer encrypt (key_check.h).
// Either way the caller uploads nothing, so a truncated or empty ciphertext never reaches the
// target while the plaintext is deleted.
Result<std::uint64_t, MoveFailure> encryptInto(const Transfer& transfer,
                                               store::ObjectReader& object, int scratch,
                                               store::PartHasher& parts);
