// The fleet page's model: what the tokens file and the store's answers say
// of every node, worst first, and of one node over the day. Pure: no
// queries, no text.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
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

// v, or none when it is NaN or infinite.
std::optional<double> Finite(double v);

enum class State { kNeverSeen, kSilent, kReporting };
std::string_view StateName(State s);  // "never seen", "silent", "reporting"

// A node of the tokens file with its labels, sorted by name: the gateway's
// own knowledge of the fleet, asked of no store.
struct KnownNode {
  std::string node;
  promql::Labels labels;
};
using KnownFleet = std::shared_ptr<const std::vector<KnownNode>>;

// The CPU sparkline's points.
inline constexpr std::size_t kSparkPoints = kSparkRangeSec / kSparkStepSec + 1;

// One node's row. Compact, since a fleet holds one for each of its nodes:
// the name and labels are the known fleet's, and a reading the last record
// left out is NaN.
struct Row {
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  static constexpr std::uint8_t kNoPoint = 255;

  const KnownNode* who = nullptr;
  bool expected = false;  // in the tokens file
  State state = State::kReporting;
  // The gateway refuses the node's records for its clock: shown ahead of
  // its silence; false while it is reporting.
  bool refused_clock = false;
  std::optional<std::int64_t> last_seen;  // Unix seconds
  // The readings of the last record, when it is within the silence window;
  // bytes per second over 5 minutes while it reports.
  double cpu_ = kNone, ram_ = kNone, disk_ = kNone, rx_ = kNone, tx_ = kNone;
  // The last hour's CPU in half percents, one per step; kNoPoint: no record.
  std::array<std::uint8_t, kSparkPoints> hour{};

  const std::string& node() const { return who->node; }
  const promql::Labels& labels() const { return who->labels; }
  std::string_view refused() const { return refused_clock ? "clock" : ""; }
  std::optional<double> cpu() const { return Finite(cpu_); }
  std::optional<double> ram() const { return Finite(ram_); }
  std::optional<double> disk() const { return Finite(disk_); }
  std::optional<double> rx_bps() const { return Finite(rx_); }
  std::optional<double> tx_bps() const { return Finite(tx_); }
  std::vector<std::optional<double>> cpu_hour() const;
};

// The fleet as one read left it. Rows point into known and unknown, so a
// Fleet is moved, never copied.
struct Fleet {
  Fleet() = default;
  Fleet(Fleet&&) = default;
  Fleet& operator=(Fleet&&) = default;
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  std::int64_t at = 0;  // Unix seconds the queries were asked at
  std::int64_t silent_after = 0;
  std::vector<Row> rows;  // worst first
  // Whether the gateway knows an expected fleet (per-node tokens); without
  // one no node can be known to be missing.
  bool expected_known = false;
  std::size_t reporting = 0, silent = 0, never_seen = 0, disks_full = 0;
  // What a bound on an answer left out of this read, a sentence each.
  std::vector<std::string> cut;

  KnownFleet known;
  std::deque<KnownNode> unknown;  // seen in the store, not in the tokens file
};

// Builds a Fleet from the store's answers as they are read, one series at a
// time, so that no answer is held whole. Seen comes first: it adds the rows
// of nodes the tokens file does not name; a reading of a node without a row
// is passed over.
class FleetBuilder {
 public:
  FleetBuilder(KnownFleet known, std::int64_t at, std::int64_t silent_after);
  enum class Reading { kCpu, kRam, kDisk, kRx, kTx };
  void Seen(std::string_view node, double last);
  void Set(Reading reading, std::string_view node, double value);
  // A sample of a reading at Unix time t: kept when it is the node's last
  // record's. REQUIRES: the node's Seen came first.
  void Last(Reading reading, std::string_view node, std::int64_t t, double value);
  void Refused(std::string_view node);
  // One point of the last hour's CPU, at Unix time t.
  void Hour(std::string_view node, std::int64_t t, double value);
  void Cut(std::string why) { f_.cut.push_back(std::move(why)); }
  // The rows: every node expected or seen within kLookbackSec. When the
  // gateway knows an expected fleet, a node not in it and not reporting is
  // left out (it was taken out of the tokens file). Order: never seen, then
  // silent (the longest silent first), then reporting; within each the
  // fullest disk first, then the busiest CPU, then by name.
  Fleet Finish() &&;

 private:
  Row* Find(std::string_view node);
  // Sets the reading's field of r; the order of Reading is that of the fields.
  static void Put(Row& r, Reading reading, double value);
  static Row NewRow(const KnownNode* who, bool expected);

  Fleet f_;
  std::unordered_map<std::string_view, std::size_t> index_;  // node -> its row
  std::int64_t spark_start_ = 0;
};

// What the queries answered (see FetchFleet), whole: for tests.
struct Answers {
  std::vector<KnownNode> known;
  std::vector<promql::Sample> seen, rx_bps, tx_bps;
  std::vector<promql::Sample> refused_clock;  // harrowlark_refused{reason="clock"}
  // Every sample of the silence window; a row shows those at its node's
  // last seen time.
  std::vector<promql::Series> cpu, ram, disk;
  std::vector<promql::Series> cpu_hour;
};
Fleet Build(Answers answers, std::int64_t at, std::int64_t silent_after);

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
