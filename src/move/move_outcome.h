// What became of the move of one object, and the rules for what a failure to move it means.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "result/result.h"

// What became of an object that was handled without a failure. `kept` comes first, so a
// value-initialised outcome never claims a move.
enum class Outcome {
  kept,   // it stays local: already encrypted, its upload failed, or it was not removed
  moved,  // its ciphertext is on the target and the object is not local any more
};

// What a failure to move one object concerns; verdictOn() says how far it reaches.
enum class Concern {
  upload,   // the upload failed: the object stays local, nothing else is wrong
  object,   // the object could not be read or removed
  gone,     // the object was no longer on the local store when its read began
  bucket,   // the target bucket could not be tested or created
  service,  // the service's own means failed (gpg, the scratch file): no object can be moved
};

struct MoveFailure {
  Concern concern;
  Error error;
};

using MoveStatus = Result<Outcome, MoveFailure>;

// Shorthand for returning a failure to move: `return moveFailure(Concern::object, error);`.
inline std::unexpected<MoveFailure> moveFailure(Concern concern, Error error) {
  return std::unexpected(MoveFailure{concern, std::move(error)});
}

// Where the object whose move failed came from.
enum class Road {
  event,  // a notification: it may come twice, or after a sweep or another instance moved it
  sweep,  // a sweep's listing
};

// What follows a failure to move an object. Whatever it is, the object stays where it is.
enum class Verdict {
  report,       // the failure's text is printed and the service goes on
  gone,         // alreadyGoneLine() is printed: nothing was lost
  leaveBucket,  // reported, and the sweep leaves the bucket's other objects alone
  end,          // the service ends with the failure's text
};

// The rules, side by side:
//
//   concern    event   sweep
//   upload     report  report
//   object     end     report
//   gone       gone    gone
//   bucket     end     leaveBucket
//   service    end     end
[[nodiscard]] Verdict verdictOn(Concern concern, Road road);

// Prints the line the failure's verdict calls for and returns the verdict; a failure whose
// verdict is Verdict::end is returned unprinted as the error, for the caller to end with.
Result<Verdict> reportFailure(const MoveFailure& failure, std::string_view key, Road road);

// "Object KEY is already gone from the local store".
std::string alreadyGoneLine(std::string_view key);
