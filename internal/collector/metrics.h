// The record of one collection cycle, shared by the collector that fills it
// and the sender that delivers it.
#pragma once

#include <cstdint>
#include <string>

namespace harrowlark::collector {

// One cycle's readings. A disabled or failed reading stays zero.
struct Metrics {
  std::string NodeName;
  std::int64_t Timestamp = 0;    // Unix seconds, taken when collecting starts
  double CPUPercent = 0;         // busy share over the 100 ms sample, 0..100
  double RAMPercent = 0;         // memory used, 0..100
  double DiskPercent = 0;        // used share of the fullest configured mount point, 0..100
  std::uint64_t NetRxBytes = 0;  // kernel's cumulative bytes received by the selected interfaces
  std::uint64_t NetTxBytes = 0;  // and sent

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

}  // namespace harrowlark::collector
