// gpg as the encrypter of one object: the object's bytes go into gpg, its OpenPGP message into
// the transfer's scratch file.
#pragma once

#include <cstdint>
#include <functional>

#include "key/recipient_key.h"
#include "move/move_outcome.h"
#include "move/transfers.h"

namespace store {
class GrowingUpload;
class ObjectReader;
}  // namespace store

// Streams the object through gpg, encrypting for the file of `key`, into the scratch file open at
// `scratch` (transfer.scratchFile, named in error texts) and tells `upload` of every piece
// written, so that its parts go out while gpg writes; returns how many bytes of the object went
// into gpg, and tells `fed` of every piece of the object that went in. A failed write of the
// scratch file concerns the service, and so does gpg failing, or not writing an OpenPGP message
// (told as the key's own state when the key can no longer encrypt: RecipientKey::Use::gpgFailure);
// the upload failing (gpg is then stopped) concerns the upload; a failed read of the object
// concerns the object (one no longer there is gone). After any failure the caller completes
// nothing, so a truncated or empty ciphertext never reaches the target while the plaintext is
// deleted.
Result<std::uint64_t, MoveFailure> encryptInto(const Transfer& transfer,
                                               const RecipientKey::Use& key,
                                               store::ObjectReader& object, int scratch,
                                               store::GrowingUpload& upload,
                                               const std::function<void(std::uint64_t)>& fed);
