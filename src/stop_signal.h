// A graceful stop: SIGTERM and SIGINT let the object in hand finish instead of cutting its
// upload off halfway.
#pragma once

#include <functional>

// Blocks SIGTERM and SIGINT in the calling thread and in every thread started after it. Call first
// thing in main(). Child processes start with an empty mask of their own (process/runner.h).
void blockStopSignals();

// Starts a thread that waits for SIGTERM or SIGINT and then calls `onStop` once. A second signal
// ends the process at once through the fatal stop; the object in hand stays on the local store.
void watchStopSignals(std::function<void()> onStop);
