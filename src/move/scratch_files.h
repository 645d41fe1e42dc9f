// The scratch files an earlier run left behind: a run killed with objects in flight leaves the
// ciphertexts of as many, and a later run with fewer in flight would never use the others again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Whether `name` is the name of one of the service's scratch files: "_tmp_out", or "_tmp_out."
// and a number from 1, written without sign or leading zero.
bool isScratchFileName(std::string_view name);

// Removes every scratch file of the service in `directory` (os::removeRegularFiles: regular files
// without another hard link only, never through a link). Returns the line that says what was done,
// none when no scratch file was there:
//   "Scratch files of an earlier run: removed _tmp_out.5, _tmp_out.6"
// in the order of their numbers, then "; remove NAME: ERROR" for each that stayed (without the
// "; " when none was removed); "... run: not looked for: open DIRECTORY: ERROR" when the directory
// cannot be read.
std::optional<std::string> removeOldScratchFiles(const std::string& directory = ".");
