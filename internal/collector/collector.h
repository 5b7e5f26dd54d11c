// Metrics collection: one Metrics record per collection cycle.
//
// A Collector reads the reading groups that the configuration enables
// through the host metrics facility. A reading that fails is reported as one
// warning line on standard output and leaves its field zero; collecting as a
// whole never fails. Collect blocks for the 100 ms CPU sample when the CPU
// group is on. A Collector keeps no state between calls; it is meant for one
// thread (the agent's driver).
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"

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

// getNetworkStats's byte totals.
struct NetworkStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

class Collector {
 public:
  // Keeps a reference to cfg, which must outlive the Collector.
  explicit Collector(const config::Config& cfg) : cfg_(&cfg) {}
  explicit Collector(const config::Config&&) = delete;

  // A new record: the node name, the time, and each enabled reading in the
  // order CPU, memory, disk, network. Prints a warning for each failure.
  Metrics Collect() const;

 private:
  // The aggregate busy percentage over 100 ms; "no CPU data" when the stat
  // file gives no sample at all.
  base::Result<double> getCPUPercent() const;
  base::Result<double> getMemoryPercent() const;
  // The highest used percentage over DiskMountPoints. Prints a warning for
  // each one that cannot be read; "no disk mounts available" when none can.
  base::Result<double> getDiskPercent() const;
  // Byte totals over the interfaces named in NetworkInterfaces (all of them
  // when it is empty), wrapping on overflow.
  base::Result<NetworkStats> getNetworkStats() const;

  const config::Config* cfg_;
};

// A Collector bound to cfg; it copies nothing, checks nothing and cannot fail.
Collector New(const config::Config& cfg);
Collector New(const config::Config&&) = delete;

}  // namespace harrowlark::collector
