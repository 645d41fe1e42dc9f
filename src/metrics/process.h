// The process's own figures that every Prometheus exporter shows, read from /proc.
#pragma once

#include <cstdint>
#include <optional>

namespace metrics {

// Each figure is absent when /proc does not give it.
struct ProcessFigures {
  std::optional<std::uint64_t> residentBytes;  // resident set size
  std::optional<std::uint64_t> openFds;
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> cpuSeconds;        // user and system time
};

// The figures of this process now.
ProcessFigures readProcessFigures();

}  // namespace metrics
