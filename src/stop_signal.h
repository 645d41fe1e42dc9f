// A graceful stop: SIGTERM and SIGINT let the object in hand finish instead of cutting its
// upload off halfway; a second signal ends the process at once.
#pragma once

#include <functional>
#include <string>

// Blocks SIGTERM and SIGINT in the calling thread and in every thread started after it. Call first
// thing in main(). Child processes start with an empty mask of their own (process/runner.h).
void blockStopSignals();

// Starts a thread that waits for SIGTERM or SIGINT and calls `onStop` with it, then waits for a
// second one and calls `onSecondStop` with that.
void watchStopSignals(std::function<void(int signal)> onStop,
                      std::function<void(int signal)> onSecondStop);

// "SIGTERM" or "SIGINT".
std::string stopSignalName(int signal);
