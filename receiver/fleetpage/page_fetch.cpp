#include "receiver/fleetpage/page_fetch.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "receiver/fleetpage/promql_scan.h"

namespace harrowlark::receiver::fleet_page {

namespace {

// The points of the last hour asked of one range query over the fleet: with
// some 20 bytes a point in the answer, about 12 MB.
constexpr std::size_t kHourPointsPerAnswer = 600'000;

std::string Seconds(std::int64_t s) { return "[" + std::to_string(s) + "s]"; }

}  // namespace

std::size_t HourPointsPerQuery(std::size_t nodes) {
  return std::clamp<std::size_t>(kHourPointsPerAnswer / std::max<std::size_t>(nodes, 1), 1,
                                 kSparkPoints);
}

base::Result<Fleet> FetchFleet(promql::Client& api, KnownFleet known, std::int64_t now,
                               std::int64_t silent_after, std::size_t max_series,
                               std::size_t max_bytes, FetchTally& tally) {
  const std::size_t nodes = known ? known->size() : 0;
  FleetBuilder b(std::move(known), now, silent_after);
  // Asks one query and hands its series to take; a bound that cuts the
  // answer is noted, anything else fails the read.
  const auto ask = [&](std::string_view what, base::Result<std::string> body, std::string_view type,
                       const promql::ScanSeries& take) -> base::Result<void> {
    if (!body) {
      if (!promql::OverBound(body.error())) {
        return base::Fail(base::Error::Wrap(std::string(what), std::move(body.error())));
      }
      b.Cut("the store's answer for " + std::string(what) + " was over " +
            std::to_string(max_bytes) + " bytes, and is left out");
      return {};
    }
    tally.bytes += body->size();
    auto scanned = promql::Scan(*body, type, max_series, take);
    if (!scanned)
      return base::Fail(base::Error::Wrap(std::string(what), std::move(scanned.error())));
    tally.series += scanned->series;
    if (scanned->left_out > 0) {
      b.Cut("the store's answer for " + std::string(what) + " held more than " +
            std::to_string(max_series) + " series; " + std::to_string(scanned->left_out) +
            " left out");
    }
    return {};
  };
  const auto value = [](auto&& f) {
    return [f](std::string_view node, std::span<const promql::ScanPoint> p) {
      f(node, p.front().value);
    };
  };

  auto r = ask("the nodes' last records",
               api.QueryBody("last_over_time(harrowlark_seen" + Seconds(kLookbackSec) + ")", now),
               "vector", value([&](std::string_view node, double v) { b.Seen(node, v); }));
  if (!r) return base::Fail(std::move(r.error()));
  // The readings of each node's last record: the samples of the silence
  // window (a second longer: VictoriaMetrics leaves a window's first second
  // out), of which the builder keeps the one at the node's last seen time.
  // A record that left a reading out (the agent leaves out zeros, and an
  // idle CPU over its sample is often 0) shows none, never an older
  // record's value. One series selection each: the instant form that keeps
  // the same value, x and on(node) (timestamp(x) == on(node) last seen),
  // selects three and cost the store three times the CPU (measured).
  using R = FleetBuilder::Reading;
  const std::string window = Seconds(silent_after + 1);
  for (const auto& [what, name, reading] :
       {std::tuple{"CPU", "harrowlark_cpu", R::kCpu}, std::tuple{"RAM", "harrowlark_ram", R::kRam},
        std::tuple{"disk", "harrowlark_disk", R::kDisk}}) {
    r = ask(what, api.QueryBody(std::string(name) + window, now), "matrix",
            [&, reading](std::string_view node, std::span<const promql::ScanPoint> points) {
              for (const auto& p : points) b.Last(reading, node, p.time, p.value);
            });
    if (!r) return base::Fail(std::move(r.error()));
  }
  for (const auto& [what, expr, reading] :
       {std::tuple{"bytes in", "rate(harrowlark_net_rx_total[5m])", R::kRx},
        std::tuple{"bytes out", "rate(harrowlark_net_tx_total[5m])", R::kTx}}) {
    r = ask(what, api.QueryBody(expr, now), "vector",
            value([&, reading](std::string_view node, double v) { b.Set(reading, node, v); }));
    if (!r) return base::Fail(std::move(r.error()));
  }
  r = ask("the clock refusals",
          api.QueryBody("last_over_time(harrowlark_refused{reason=\"clock\"}[2m])", now), "vector",
          value([&](std::string_view node, double) { b.Refused(node); }));
  if (!r) return base::Fail(std::move(r.error()));

  // The last CPU reading within each step: a plain selector would carry a
  // reading on over the store's look-back (five minutes in Prometheus)
  // through records that left it out. In a few ranges for a large fleet.
  const std::int64_t start = StepEnd(now, kSparkStepSec) - kSparkRangeSec;
  const std::size_t per = HourPointsPerQuery(nodes);
  const std::string hour = "last_over_time(harrowlark_cpu" + Seconds(kSparkStepSec) + ")";
  for (std::size_t first = 0; first < kSparkPoints; first += per) {
    const std::size_t last = std::min(kSparkPoints, first + per) - 1;
    const std::int64_t step = kSparkStepSec;
    r = ask("the last hour's CPU",
            api.QueryRangeBody(hour, start + static_cast<std::int64_t>(first) * step,
                               start + static_cast<std::int64_t>(last) * step, step),
            "matrix", [&](std::string_view node, std::span<const promql::ScanPoint> points) {
              for (const auto& p : points) b.Hour(node, p.time, p.value);
            });
    if (!r) return base::Fail(std::move(r.error()));
  }
  return std::move(b).Finish();
}

base::Result<NodeDetail> FetchNode(promql::Client& api, std::string_view node, std::int64_t now) {
  NodeDetail d{.node = std::string(node), .at = now};
  const std::string sel = "{node=" + promql::Quote(node) + "}";
  auto expected = api.Query("last_over_time(harrowlark_expected" + sel + "[2m])", now);
  if (!expected) return base::Fail(std::move(expected.error()));
  d.expected = !expected->empty();
  auto seen = api.Query(
      "last_over_time(harrowlark_seen" + sel + "[" + std::to_string(kLookbackSec) + "s])", now);
  if (!seen) return base::Fail(std::move(seen.error()));
  if (!seen->empty() && std::isfinite(seen->front().value)) {
    d.last_seen = static_cast<std::int64_t>(seen->front().value);
  }
  const struct {
    const char* name;
    std::string expr;
    bool rate;
  } readings[] = {
      {"cpu %", "harrowlark_cpu" + sel, false},
      {"ram %", "harrowlark_ram" + sel, false},
      {"disk %", "harrowlark_disk" + sel, false},
      {"in, bytes/s", "rate(harrowlark_net_rx_total" + sel + "[10m])", true},
      {"out, bytes/s", "rate(harrowlark_net_tx_total" + sel + "[10m])", true},
  };
  for (const auto& q : readings) {
    const std::int64_t end = StepEnd(now, kNodeStepSec);
    auto r = api.QueryRange(q.expr, end - kNodeRangeSec, end, kNodeStepSec);
    if (!r) return base::Fail(std::move(r.error()));
    NodeDetail::Reading& reading =
        d.readings.emplace_back(NodeDetail::Reading{.name = q.name, .rate = q.rate});
    if (!r->empty()) reading.points = std::move(r->front().points);
    if (q.rate) {
      if (!reading.points.empty()) reading.now = Finite(reading.points.back().second);
    } else if (d.last_seen) {
      // The samples of the last record's second: its own value or none, as
      // in the fleet's rows; the chart's last point may be an older record's.
      auto last = api.QuerySamples(q.expr + "[1s]", *d.last_seen);
      if (!last) return base::Fail(std::move(last.error()));
      reading.now = At(BySeriesNode(*last), d.node, *d.last_seen);
    }
  }
  return d;
}

}  // namespace harrowlark::receiver::fleet_page
