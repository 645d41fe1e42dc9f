/*
 * Spaces out requests: take() sleeps out whatever remains of the wait drawn by the previous
 * take().
 */
#include "events/listen/renewal_pacer.h"

#include <utility>

namespace events {

RenewalPacer::RenewalPacer(os::Timer timer) : timer_(std::move(timer)) {}

void RenewalPacer::take() {
  if (nextOffer_) {
    const auto now = timer_.now();
    if (*nextOffer_ > now) {
      timer_.sleepFor(*nextOffer_ - now);
    }
  }
  ++taken_;
  // Measured from after the sleep, so sleeping does not shorten the next wait.
  nextOffer_ = timer_.now() + timer_.uniform(os::cappedBackoff(taken_));
}

}  // namespace events
