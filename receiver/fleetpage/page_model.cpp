#include "receiver/fleetpage/page_model.h"

#include <algorithm>
#include <cmath>

namespace harrowlark::receiver::fleet_page {
namespace {

std::unordered_map<std::string, double> ByNode(const std::vector<promql::Sample>& samples) {
  std::unordered_map<std::string, double> m;
  m.reserve(samples.size());
  for (const auto& s : samples) m[s.node] = s.value;
  return m;
}

std::optional<double> Lookup(const std::unordered_map<std::string, double>& m,
                             const std::string& node) {
  const auto it = m.find(node);
  if (it == m.end()) return std::nullopt;
  return Finite(it->second);
}

}  // namespace

std::optional<double> Finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

SeriesByNode BySeriesNode(const std::vector<promql::Series>& series) {
  SeriesByNode m;
  m.reserve(series.size());
  for (const auto& s : series) m[s.node] = &s;
  return m;
}

std::optional<double> At(const SeriesByNode& m, const std::string& node, std::int64_t t) {
  const auto it = m.find(node);
  if (it == m.end()) return std::nullopt;
  const auto& points = it->second->points;
  for (auto p = points.rbegin(); p != points.rend() && p->first >= t; ++p) {
    if (p->first == t) return Finite(p->second);
  }
  return std::nullopt;
}

std::optional<std::size_t> Slot(std::int64_t t, std::int64_t start, std::int64_t step,
                                std::size_t n) {
  if (t < start - step / 2) return std::nullopt;
  const auto i = static_cast<std::size_t>((t - start + step / 2) / step);
  if (i >= n) return std::nullopt;
  return i;
}

std::int64_t StepEnd(std::int64_t now, std::int64_t step) { return (now / step + 1) * step; }

std::string_view LabelValue(const promql::Labels& labels, std::string_view name) {
  for (const auto& [n, v] : labels) {
    if (n == name) return v;
  }
  return "";
}

bool MatchesLabels(const promql::Labels& labels, const std::vector<LabelFilter>& filters) {
  for (const LabelFilter& f : filters) {
    const std::string_view have = LabelValue(labels, f.name);
    bool any = false;
    for (const LabelFilter& g : filters) any = any || (g.name == f.name && g.value == have);
    if (!any) return false;
  }
  return true;
}

std::string_view StateName(State s) {
  switch (s) {
    case State::kNeverSeen:
      return "never seen";
    case State::kSilent:
      return "silent";
    case State::kReporting:
      return "reporting";
  }
  return "";
}

Fleet Build(Answers a, std::int64_t at, std::int64_t silent_after) {
  Fleet f;
  f.at = at;
  f.silent_after = silent_after;
  f.expected_known = !a.expected.empty();
  const auto seen = ByNode(a.seen);
  const auto cpu = BySeriesNode(a.cpu), ram = BySeriesNode(a.ram), disk = BySeriesNode(a.disk);
  const auto rx = ByNode(a.rx_bps), tx = ByNode(a.tx_bps);
  const auto hour = BySeriesNode(a.cpu_hour);
  const auto refused_clock = ByNode(a.refused_clock);
  std::unordered_map<std::string, promql::Labels*> info;
  for (auto& s : a.info) info.emplace(s.node, &s.labels);  // one of a tie: the first

  std::unordered_map<std::string, bool> nodes;  // node -> expected
  for (const auto& s : a.expected) nodes[s.node] = true;
  for (const auto& s : a.seen) nodes.emplace(s.node, false);

  const std::int64_t spark_start = StepEnd(at, kSparkStepSec) - kSparkRangeSec;
  const std::size_t spark_points = kSparkRangeSec / kSparkStepSec + 1;
  for (const auto& [node, expected] : nodes) {
    Row r{.node = node};
    if (const auto it = info.find(node); it != info.end()) r.labels = std::move(*it->second);
    if (const auto s = Lookup(seen, node)) r.last_seen = static_cast<std::int64_t>(*s);
    if (!r.last_seen) {
      r.state = State::kNeverSeen;
    } else if (at - *r.last_seen > silent_after) {
      r.state = State::kSilent;
    }
    if (r.state != State::kReporting && f.expected_known && !expected) continue;
    if (r.state != State::kReporting && Lookup(refused_clock, node)) r.refused = "clock";
    if (r.last_seen) {
      r.cpu = At(cpu, node, *r.last_seen);
      r.ram = At(ram, node, *r.last_seen);
      r.disk = At(disk, node, *r.last_seen);
    }
    if (r.state == State::kReporting) {
      r.rx_bps = Lookup(rx, node);
      r.tx_bps = Lookup(tx, node);
    }
    r.cpu_hour.assign(spark_points, std::nullopt);
    if (const auto it = hour.find(node); it != hour.end()) {
      for (const auto& [t, v] : it->second->points) {
        if (const auto i = Slot(t, spark_start, kSparkStepSec, spark_points)) {
          r.cpu_hour[*i] = Finite(v);
        }
      }
    }
    switch (r.state) {
      case State::kNeverSeen:
        ++f.never_seen;
        break;
      case State::kSilent:
        ++f.silent;
        break;
      case State::kReporting:
        ++f.reporting;
        break;
    }
    if (r.disk && *r.disk >= kDiskFullPercent) ++f.disks_full;
    f.rows.push_back(std::move(r));
  }
  const auto key = [](const Row& r) {
    const std::int64_t silent_since = r.state == State::kSilent ? *r.last_seen : 0;
    return std::tuple(static_cast<int>(r.state), silent_since, -r.disk.value_or(-1),
                      -r.cpu.value_or(-1));
  };
  std::sort(f.rows.begin(), f.rows.end(), [&](const Row& x, const Row& y) {
    const auto kx = key(x), ky = key(y);
    if (kx != ky) return kx < ky;
    return x.node < y.node;
  });
  return f;
}

}  // namespace harrowlark::receiver::fleet_page
