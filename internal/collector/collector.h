// Metrics collection: one Metrics record per collection cycle.
//
// A Collector reads the reading groups that the configuration enables
// through the host metrics facility. A reading that fails is reported as one
// warning line on the writer it is given (standard output in the agent) and
// leaves its field zero; collecting as a whole never fails. Collect blocks
// for the 100 ms CPU sample when the CPU group is on. Between calls it keeps
// only the statfs helper and the mount points still stuck in the kernel (see
// hostmetrics/statfs_guard.h); it is meant for one thread (the agent's
// driver).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/collector/metrics.h"
#include "internal/config/config.h"

namespace harrowlark::hostmetrics {
class StatfsGuard;
}

namespace harrowlark::collector {

// getNetworkStats's byte totals.
struct NetworkStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

class Collector {
 public:
  // Keeps references to cfg and out, which must outlive the Collector. With
  // the disk group on and a mount point that statfs cannot be asked about in
  // place, it forks the helper process that makes the statfs calls (see
  // hostmetrics/statfs_guard.h); copies share that helper.
  Collector(const config::Config& cfg, base::LineWriter& out);
  Collector(const config::Config&&, base::LineWriter&) = delete;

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
  // "Warning: failed to get <what>: <error>" in one write.
  void Warn(std::string_view what, const base::Error& err) const;

  const config::Config* cfg_;
  base::LineWriter* out_;
  std::shared_ptr<hostmetrics::StatfsGuard> statfs_;  // null while the disk group is off
};

// A Collector bound to cfg that writes its warnings to out; it copies
// nothing, checks nothing and cannot fail.
Collector New(const config::Config& cfg, base::LineWriter& out = base::Stdout());
Collector New(const config::Config&&, base::LineWriter& out = base::Stdout()) = delete;

}  // namespace harrowlark::collector
