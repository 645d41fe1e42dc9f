// The move of one new object: encrypted with gpg for the recipient key, uploaded to the target
// store as KEY.gpg, then removed from the local store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "move/known_buckets.h"
#include "move/move_outcome.h"
#include "move/transfers.h"
#include "store/object_info.h"

// The user metadata header that marks an object as encrypted: every upload carries it, and an
// object whose metadata holds it (this exact spelling, any value) is not encrypted again.
inline constexpr std::string_view kEncryptedMark = "X-Amz-Meta-Gpg";  // fixed text: keep as is

// Asked whether the move may still finish, right before the upload is completed (or its one PUT
// sent) and again before the local object is removed: an error stops the move there, the upload
// aborted or the object not removed, and is the move's failure (Concern::upload). The event
// source's answer (events::Settlement::confirm), such as whether this instance still holds the
// object's lease.
using FinishCheck = std::function<Status()>;

// Moves the object (bucket, key), its version `versionId` when given, with the transfer's means
// alone: makes sure the bucket exists on transfer.target (unless `buckets` knows it does, else it
// is made in transfer.region), streams the object from transfer.local through gpg for
// transfer.key (gpg_encryption.h) into transfer.scratchFile, uploads that as it grows
// (store/growing_upload.h) and removes the local object, that version (removal_guard.h). An upload
// answered NoSuchBucket forgets the bucket, tests and makes it again and moves the object once
// more, from its read on. On any failure the local object stays, an unfinished multipart upload is
// aborted, and the failure says what it concerns. The scratch file is removed whatever the outcome,
// once the upload was finished or aborted. With `mayFinish`, it is asked as FinishCheck says.
// `expectedSize`, the object's size as its event or HEAD gave it, plans the upload's parts
// (store::PartSchedule). The key file is held in use (RecipientKey::Use) until the move has ended,
// so that a reload replaces it between objects.
MoveStatus processEncryption(const Transfer& transfer, KnownBuckets& buckets,
                             const std::string& bucket, const std::string& key,
                             const store::VersionId& versionId = std::nullopt,
                             const FinishCheck& mayFinish = {},
                             std::optional<std::uint64_t> expectedSize = std::nullopt);
