/*
 * Turns a failed move into a verdict by looking up its concern and road in a constant table, then
 * either hands the error back or prints one line and returns the verdict.
 */
#include "move/move_outcome.h"

#include <array>
#include <cstddef>

#include "output/output.h"

namespace {

// One row per concern, in the order of Concern; one column per road, in the order of Road.
constexpr std::size_t kRoads = 2;
using Row = std::array<Verdict, kRoads>;
constexpr std::array<Row, 5> kVerdicts{{
    /* upload  */ {Verdict::report, Verdict::report},
    /* object  */ {Verdict::end, Verdict::report},
    /* gone    */ {Verdict::gone, Verdict::gone},
    /* bucket  */ {Verdict::end, Verdict::leaveBucket},
    /* service */ {Verdict::end, Verdict::end},
}};
static_assert(static_cast<std::size_t>(Concern::service) + 1 == kVerdicts.size());
static_assert(static_cast<std::size_t>(Road::sweep) + 1 == kRoads);

}  // namespace

Verdict verdictOn(Concern concern, Road road) {
  // The enumerators' values are the indices, so reordering Concern or Road without the table
  // changes verdicts; a value past the table makes at() throw std::out_of_range.
  return kVerdicts.at(static_cast<std::size_t>(concern)).at(static_cast<std::size_t>(road));
}

Result<Verdict> reportFailure(const MoveFailure& failure, std::string_view key, Road road) {
  const Verdict verdict = verdictOn(failure.concern, road);
  switch (verdict) {
    case Verdict::end:
      // Nothing is printed here: the error itself goes back to the caller. A bucket failure on
      // Road::sweep instead prints its message and returns leaveBucket.
      return std::unexpected(failure.error);
    case Verdict::gone:
      printLine(alreadyGoneLine(key));
      break;
    case Verdict::report:
    case Verdict::leaveBucket:
      printLine(failure.error.message);
      break;
  }
  return verdict;
}

std::string alreadyGoneLine(std::string_view key) {
  return "Object " + std::string(key) + " is already gone from the local store";
}
