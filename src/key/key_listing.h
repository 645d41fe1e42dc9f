// The listing of a key file by `gpg --with-colons --show-keys`, and the reading of its records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/cancellation.h"
#include "result/result.h"

// The colon records gpg lists for the keys in `keyFile`. gpg ends with a non-zero status for a
// file without keys; what it listed is what counts, so only a file that cannot be opened ("open
// PATH: ERROR") or gpg failing to run is an error.
// Cancelling `giveUp` kills gpg (os::run).
Result<std::string> listKeyFile(const std::string& keyFile,
                                const os::Cancellation* giveUp = nullptr);

// The records of a listing, one per line, without their line feeds.
std::vector<std::string_view> colonRecords(std::string_view colons);

// Field `index` (from 0) of a colon record; empty when the record is shorter.
std::string_view colonField(std::string_view record, int index);
