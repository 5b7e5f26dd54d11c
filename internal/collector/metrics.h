// One record of host readings, taken once per collection cycle.
#pragma once

#include <cstdint>
#include <string>

namespace harrowlark::collector {

// A reading that is disabled or failed stays zero.
struct Metrics {
  std::string NodeName;
  std::int64_t Timestamp = 0;    // Unix seconds, taken when collection starts
  double CPUPercent = 0;         // 0..100
  double RAMPercent = 0;         // 0..100
  double DiskPercent = 0;        // 0..100, the fullest configured file system
  std::uint64_t NetRxBytes = 0;  // cumulative bytes received
  std::uint64_t NetTxBytes = 0;  // cumulative bytes sent
};

}  // namespace harrowlark::collector
