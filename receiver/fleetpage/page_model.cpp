/*
 * Turns the store's samples into the fleet's rows: samples are fed in first, then states, counts
 * and order are settled once. Seen must be fed before the readings, since it makes missing rows
 * and sets the time that Last compares samples with. Feeding finds a row through index_, which
 * holds positions rather than pointers because the rows may be reallocated as they grow. Finish
 * ends the feeding and moves the fleet out. The free functions place times on steps and match
 * labels.
 */
#include "receiver/fleetpage/page_model.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace harrowlark::receiver::fleet_page {

std::optional<double> Finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

SeriesByNode BySeriesNode(const std::vector<promql::Series>& series) {
  SeriesByNode m;
  m.reserve(series.size());
  // A later series of the same node replaces an earlier one. The map borrows pointers into series,
  // so the vector must outlive it and not be resized.
  for (const auto& s : series) m[s.node] = &s;
  return m;
}

std::optional<double> At(const SeriesByNode& m, const std::string& node, std::int64_t t) {
  const auto it = m.find(node);
  if (it == m.end()) return std::nullopt;
  const auto& points = it->second->points;
  // Walks back from the newest point and stops at the first one older than t, which relies on
  // points being in ascending time. Only an exact time counts.
  for (auto p = points.rbegin(); p != points.rend() && p->first >= t; ++p) {
    if (p->first == t) return Finite(p->second);
  }
  return std::nullopt;
}

std::optional<std::size_t> Slot(std::int64_t t, std::int64_t start, std::int64_t step,
                                std::size_t n) {
  // Division truncates toward zero, so without this test a time just too early would land in slot
  // 0. With start 0 and step 120, -60 to 59 give slot 0, 60 gives slot 1, and -61 gives none.
  if (t < start - step / 2) return std::nullopt;
  const auto i = static_cast<std::size_t>((t - start + step / 2) / step);
  if (i >= n) return std::nullopt;
  return i;
}

// The result is later than now even when now is itself a multiple: with step 120, 1000 and 960
// both give 1080.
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
    // Each filter looks through all filters of its own name. With env:prod, env:dev and role:web,
    // a node with env=dev passes both env filters but still needs role=web. No filters at all let
    // every node through.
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

// The sparkline's start is fixed here, so that every Hour call shares one grid: at 7200 the range
// ends at 7320 and starts at 3720, which makes 31 slots.
FleetBuilder::FleetBuilder(KnownFleet known, std::int64_t at, std::int64_t silent_after)
    : spark_start_(StepEnd(at, kSparkStepSec) - kSparkRangeSec) {
  f_.at = at;
  f_.silent_after = silent_after;
  // A null fleet becomes an empty one, so the code below can dereference it, and both count as no
  // expected fleet.
  f_.known = known ? std::move(known) : std::make_shared<const std::vector<KnownNode>>();
  f_.expected_known = !f_.known->empty();
  f_.rows.reserve(f_.known->size());
  index_.reserve(f_.known->size());
  for (const KnownNode& k : *f_.known) {
    // A name listed twice keeps its first entry and gets one row.
    if (index_.emplace(k.node, f_.rows.size()).second) f_.rows.push_back(NewRow(&k, true));
  }
}

Row FleetBuilder::NewRow(const KnownNode* who, bool expected) {
  Row r{.who = who, .expected = expected};
  // A zeroed slot would read as an idle CPU, so empty slots are marked before any point arrives.
  r.hour.fill(Row::kNoPoint);
  return r;
}

Row* FleetBuilder::Find(std::string_view node) {
  const auto it = index_.find(node);
  return it == index_.end() ? nullptr : &f_.rows[it->second];
}

void FleetBuilder::Seen(std::string_view node, double last) {
  Row* r = Find(node);
  if (r == nullptr) {
    // The row and the index key both point into this element. A deque keeps its elements in place
    // when it grows at the end; a vector would leave them dangling.
    const KnownNode& k = f_.unknown.emplace_back(KnownNode{std::string(node), {}});
    index_.emplace(k.node, f_.rows.size());
    r = &f_.rows.emplace_back(NewRow(&k, false));
  }
  if (std::isfinite(last)) r->last_seen = static_cast<std::int64_t>(last);
}

void FleetBuilder::Put(Row& r, Reading reading, double value) {
  static constexpr double Row::*kField[] = {&Row::cpu_, &Row::ram_, &Row::disk_, &Row::rx_,
                                            &Row::tx_};
  r.*kField[static_cast<std::size_t>(reading)] = value;
}

void FleetBuilder::Set(Reading reading, std::string_view node, double value) {
  if (Row* r = Find(node)) Put(*r, reading, value);
}

void FleetBuilder::Last(Reading reading, std::string_view node, std::int64_t t, double value) {
  // A sample of another time is dropped, so a reading missing from the last record stays empty
  // instead of showing an older value.
  if (Row* r = Find(node); r != nullptr && r->last_seen == t) Put(*r, reading, value);
}

void FleetBuilder::Refused(std::string_view node) {
  if (Row* r = Find(node)) r->refused_clock = true;
}

void FleetBuilder::Hour(std::string_view node, std::int64_t t, double value) {
  Row* r = Find(node);
  const auto i = Slot(t, spark_start_, kSparkStepSec, kSparkPoints);
  if (r == nullptr || !i || !std::isfinite(value)) return;
  // Half percents fit a byte: 37.3 is stored as 75 and read back by cpu_hour as 37.5. The clamp
  // keeps the highest stored value at 200, clear of kNoPoint.
  r->hour[*i] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 100.0) * 2));
}

std::vector<std::optional<double>> Row::cpu_hour() const {
  std::vector<std::optional<double>> out(hour.size());
  for (std::size_t i = 0; i < hour.size(); ++i) {
    if (hour[i] != kNoPoint) out[i] = hour[i] / 2.0;
  }
  return out;
}

Fleet FleetBuilder::Finish() && {
  // Erasing and sorting below change the rows' positions, so the index is dropped first.
  index_.clear();
  Fleet& f = f_;
  // The state must be settled before the test that drops a row. A node exactly silent_after
  // seconds old still reports; one second more makes it silent.
  std::erase_if(f.rows, [&](Row& r) {
    if (!r.last_seen) {
      r.state = State::kNeverSeen;
    } else if (f.at - *r.last_seen > f.silent_after) {
      r.state = State::kSilent;
    }
    if (r.state != State::kReporting && f.expected_known && !r.expected) return true;
    if (r.state == State::kReporting) {
      r.refused_clock = false;
    } else {
      // Rates describe current traffic, so they are cleared for a node that no longer reports; its
      // CPU, RAM and disk stay.
      r.rx_ = r.tx_ = Row::kNone;
    }
    return false;
  });
  for (const Row& r : f.rows) {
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
    if (r.disk() && *r.disk() >= kDiskFullPercent) ++f.disks_full;
  }
  // Smaller keys come first, so disk and CPU are negated: 95 becomes -95 and precedes -40, while a
  // missing reading becomes 1 and follows every real percentage. The accessors turn NaN into none,
  // which matters because NaN in a key would break the ordering std::sort needs.
  const auto key = [](const Row& r) {
    const std::int64_t silent_since = r.state == State::kSilent ? *r.last_seen : 0;
    return std::tuple(static_cast<int>(r.state), silent_since, -r.disk().value_or(-1),
                      -r.cpu().value_or(-1));
  };
  std::sort(f.rows.begin(), f.rows.end(), [&](const Row& x, const Row& y) {
    const auto kx = key(x), ky = key(y);
    if (kx != ky) return kx < ky;
    return x.node() < y.node();
  });
  return std::move(f_);
}

Fleet Build(Answers a, std::int64_t at, std::int64_t silent_after) {
  FleetBuilder b(std::make_shared<const std::vector<KnownNode>>(std::move(a.known)), at,
                 silent_after);
  // Needed before the loops below: Last compares with the time set here, and the other calls pass
  // over a node without a row.
  for (const auto& s : a.seen) b.Seen(s.node, s.value);
  using R = FleetBuilder::Reading;
  for (const auto& [reading, series] :
       {std::pair{R::kCpu, &a.cpu}, std::pair{R::kRam, &a.ram}, std::pair{R::kDisk, &a.disk}}) {
    for (const auto& s : *series) {
      for (const auto& [t, v] : s.points) b.Last(reading, s.node, t, v);
    }
  }
  for (const auto& [reading, samples] :
       {std::pair{R::kRx, &a.rx_bps}, std::pair{R::kTx, &a.tx_bps}}) {
    for (const auto& s : *samples) b.Set(reading, s.node, s.value);
  }
  for (const auto& s : a.refused_clock) b.Refused(s.node);
  for (const auto& series : a.cpu_hour) {
    for (const auto& [t, v] : series.points) b.Hour(series.node, t, v);
  }
  return std::move(b).Finish();
}

}  // namespace harrowlark::receiver::fleet_page
