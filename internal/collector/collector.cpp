#include "internal/collector/collector.h"

#include <algorithm>
#include <ctime>

#include "internal/hostmetrics/hostmetrics.h"
#include "internal/hostmetrics/statfs_guard.h"

namespace harrowlark::collector {
namespace {

constexpr base::Duration kCPUSample = base::Duration::Milliseconds(100);

}  // namespace

Collector::Collector(const config::Config& cfg, base::LineWriter& out)
    : cfg_(&cfg),
      out_(&out),
      statfs_(cfg.CollectDisk ? std::make_shared<hostmetrics::StatfsGuard>(
                                    hostmetrics::StatfsGuardOptions{.paths = cfg.DiskMountPoints})
                              : nullptr) {}

Collector New(const config::Config& cfg, base::LineWriter& out) { return Collector(cfg, out); }

// One write, so that lines from other writers never split it. An output that
// is not being read drops the warning rather than stop the collection.
void Collector::Warn(std::string_view what, const base::Error& err) const {
  std::string line = "Warning: failed to get ";
  line.append(what).append(": ").append(err.Text()).append("\n");
  // A warning that cannot be written has nowhere else to go.
  out_->Write(line);
}

Metrics Collector::Collect() const {
  Metrics m;
  m.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  m.NodeName = cfg_->NodeName;

  if (cfg_->CollectCPU) {
    if (auto cpu = getCPUPercent()) {
      m.CPUPercent = *cpu;
    } else {
      Warn("CPU stats", cpu.error());
    }
  }
  if (cfg_->CollectMemory) {
    if (auto mem = getMemoryPercent()) {
      m.RAMPercent = *mem;
    } else {
      Warn("memory stats", mem.error());
    }
  }
  if (cfg_->CollectDisk) {
    if (auto disk = getDiskPercent()) {
      m.DiskPercent = *disk;
    } else {
      Warn("disk stats", disk.error());
    }
  }
  if (cfg_->CollectNetwork) {
    if (auto net = getNetworkStats()) {
      m.NetRxBytes = net->rx_bytes;
      m.NetTxBytes = net->tx_bytes;
    } else {
      Warn("network stats", net.error());
    }
  }
  return m;
}

base::Result<double> Collector::getCPUPercent() const {
  auto percent = hostmetrics::CPUPercent(kCPUSample);
  if (!percent) return base::Fail(percent.error());
  if (!percent->has_value()) return base::Fail("no CPU data");
  return **percent;
}

base::Result<double> Collector::getMemoryPercent() const {
  auto stats = hostmetrics::ReadMemory();
  if (!stats) return base::Fail(stats.error());
  return stats->used_percent;
}

base::Result<double> Collector::getDiskPercent() const {
  double highest = 0;
  bool any = false;
  for (const std::string& path : cfg_->DiskMountPoints) {
    // A file system that does not answer fails here after a bounded wait.
    auto usage = statfs_->Read(path);
    if (!usage) {
      Warn("disk usage for " + path, usage.error());
      continue;
    }
    any = true;
    if (usage->used_percent > highest) highest = usage->used_percent;
  }
  if (!any) return base::Fail("no disk mounts available");
  return highest;
}

base::Result<NetworkStats> Collector::getNetworkStats() const {
  auto interfaces = hostmetrics::ReadNetDev();
  if (!interfaces) return base::Fail(interfaces.error());
  const std::vector<std::string>& wanted = cfg_->NetworkInterfaces;
  NetworkStats totals;
  for (const hostmetrics::InterfaceCounters& iface : *interfaces) {
    // A membership test: a name listed twice still counts its interface once.
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), iface.name) == wanted.end()) {
      continue;
    }
    totals.rx_bytes += iface.bytes_recv;  // unsigned: wraps on overflow
    totals.tx_bytes += iface.bytes_sent;
  }
  return totals;
}

}  // namespace harrowlark::collector
