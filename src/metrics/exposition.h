// The counters and the process's figures in the Prometheus text format (version 0.0.4).
#pragma once

#include <string>

#include "metrics/counters.h"
#include "metrics/process.h"

namespace metrics {

// The Content-Type of prometheusText's document.
inline constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

// Every sealrelay_ family with its HELP and TYPE lines, then the standard process_ figures that
// `process` holds. A labelled family lists its usual label values even at 0, so that a rate over
// them has a start; any other value the counters hold follows them.
std::string prometheusText(const Snapshot& counts, const ProcessFigures& process);

}  // namespace metrics
