// The fleet page's model: what the store's answers say of every node, worst
// first, and of one node over the day. Pure: no queries, no text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver::fleet_page {

// How far back the page looks for a node's last record: a node expected but
// not seen within it is shown "never seen".
inline constexpr std::int64_t kLookbackSec = 24 * 3600;
// The CPU sparkline: the last hour, a point every two minutes.
inline constexpr std::int64_t kSparkRangeSec = 3600;
inline constexpr std::int64_t kSparkStepSec = 120;
// A disk this full or fuller is counted in the summary.
inline constexpr double kDiskFullPercent = 90;

enum class State { kNeverSeen, kSilent, kReporting };
std::string_view StateName(State s);  // "never seen", "silent", "reporting"

struct Row {
  std::string node;
  promql::Labels labels;  // from the tokens file, by the newest info series
  State state = State::kReporting;
  // Why the gateway refuses the node's records ("clock"), shown ahead of
  // its silence; "" while it is reporting or not refused.
  std::string refused;
  std::optional<std::int64_t> last_seen;  // Unix seconds
  // The readings of the last record, when it is within the silence window;
  // none for a reading that record left out.
  std::optional<double> cpu, ram, disk;
  std::optional<double> rx_bps, tx_bps;         // bytes per second over 5 minutes
  std::vector<std::optional<double>> cpu_hour;  // one per step; nullopt: no record
};

struct Fleet {
  std::int64_t at = 0;  // Unix seconds the queries were asked at
  std::int64_t silent_after = 0;
  std::vector<Row> rows;  // worst first
  // Whether the store holds an expected fleet (per-node tokens); without
  // one no node can be known to be missing.
  bool expected_known = false;
  std::size_t reporting = 0, silent = 0, never_seen = 0, disks_full = 0;
};

// What the queries answered (see FetchFleet).
struct Answers {
  std::vector<promql::Sample> expected, seen, rx_bps, tx_bps;
  std::vector<promql::Sample> refused_clock;  // harrowlark_refused{reason="clock"}
  std::vector<promql::Sample> info;           // kLatestInfo
  // Every sample of the silence window; a row shows those at its node's
  // last seen time.
  std::vector<promql::Series> cpu, ram, disk;
  std::vector<promql::Series> cpu_hour;
};

// The rows: every node expected or seen within kLookbackSec. When the store
// holds an expected fleet, a node no longer expected and not reporting is
// left out (it was taken out of the tokens file). Order: never seen, then
// silent (the longest silent first), then reporting; within each the
// fullest disk first, then the busiest CPU, then by name.
Fleet Build(Answers answers, std::int64_t at, std::int64_t silent_after);

// The newest harrowlark_node_info series of each node. After a relabel the
// old series stands beside the new one for the store's look-back (five
// minutes in Prometheus), stamped earlier.
inline constexpr std::string_view kLatestInfo =
    "harrowlark_node_info unless (timestamp(harrowlark_node_info) < on(node) group_left "
    "max by (node) (timestamp(harrowlark_node_info)))";

// A label filter of the page: ?label=env:prod. An empty value matches a
// node without the label.
struct LabelFilter {
  std::string name, value;
};
inline constexpr std::size_t kMaxLabelFilters = 20;

// Whether the node's labels pass every filter: filters of one name match
// any of their values, filters of different names must all match.
bool MatchesLabels(const promql::Labels& labels, const std::vector<LabelFilter>& filters);
// The value of the node's label name; "" when it has none.
std::string_view LabelValue(const promql::Labels& labels, std::string_view name);

// What a reader asked to see of the fleet.
struct View {
  std::string filter;  // part of a node's name; "" for all
  std::vector<LabelFilter> labels;
  std::string group;  // the label the summary is counted by; "" for none
  std::optional<State> state;
  std::size_t page = 1;  // from 1
  std::size_t per_page = 500;
};
inline constexpr std::size_t kMaxPerPage = 20000;

// One node over the last day.
struct NodeDetail {
  std::string node;
  std::int64_t at = 0;
  std::optional<std::int64_t> last_seen;
  bool expected = false;
  struct Reading {
    std::string name;
    bool rate = false;  // bytes per second, else a percentage
    // Points over the day, one per kNodeStepSec.
    std::vector<std::pair<std::int64_t, double>> points;
    // The value shown with it: a percentage of the last record (none where
    // it left the reading out), a rate's last point.
    std::optional<double> now;
  };
  std::vector<Reading> readings;  // cpu, ram, disk, rx, tx
};
inline constexpr std::int64_t kNodeRangeSec = 24 * 3600;
inline constexpr std::int64_t kNodeStepSec = 300;

// Shared with the fetching and the rendering.

// v, or none when it is NaN or infinite.
std::optional<double> Finite(double v);
using SeriesByNode = std::unordered_map<std::string, const promql::Series*>;
SeriesByNode BySeriesNode(const std::vector<promql::Series>& series);
// The value the node's series holds at time t. None when the record of that
// time left the reading out (the agent leaves out zeros, an idle CPU's among
// them, and what it could not read): an older value is not shown in its place.
std::optional<double> At(const SeriesByNode& m, const std::string& node, std::int64_t t);
// The end of a range: now, rounded up to a multiple of step. The points are
// then at multiples of step, which is where VictoriaMetrics puts them in any
// case, and the last one holds the latest record.
std::int64_t StepEnd(std::int64_t now, std::int64_t step);
// The place of a point at time t among n points a step apart from start.
// The nearest: a store may align a range's points to the step rather than
// to its start (VictoriaMetrics does).
std::optional<std::size_t> Slot(std::int64_t t, std::int64_t start, std::int64_t step,
                                std::size_t n);

}  // namespace harrowlark::receiver::fleet_page
