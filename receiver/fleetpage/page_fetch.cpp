#include "receiver/fleetpage/page_fetch.h"

#include <cmath>
#include <optional>
#include <thread>

namespace harrowlark::receiver::fleet_page {

base::Result<Fleet> FetchFleet(std::span<const std::unique_ptr<promql::Client>> api,
                               std::int64_t now, std::int64_t silent_after) {
  Answers a;
  const struct {
    std::string expr;
    std::vector<promql::Sample>* into;
  } instant[] = {
      {"last_over_time(harrowlark_expected[2m])", &a.expected},
      {"last_over_time(harrowlark_seen[" + std::to_string(kLookbackSec) + "s])", &a.seen},
      {"rate(harrowlark_net_rx_total[5m])", &a.rx_bps},
      {"rate(harrowlark_net_tx_total[5m])", &a.tx_bps},
      {"last_over_time(harrowlark_refused{reason=\"clock\"}[2m])", &a.refused_clock},
      {std::string(kLatestInfo), &a.info},
  };
  // The raw samples of the silence window, from which Build takes those of
  // each node's last record; a second longer, since VictoriaMetrics leaves a
  // window's first second out and a record silent_after old still reports.
  const std::string fresh = "[" + std::to_string(silent_after + 1) + "s]";
  const struct {
    std::string expr;
    std::vector<promql::Series>* into;
  } raw[] = {
      {"harrowlark_cpu" + fresh, &a.cpu},
      {"harrowlark_ram" + fresh, &a.ram},
      {"harrowlark_disk" + fresh, &a.disk},
  };
  // All at once, each on a client of its own: the page waits for the
  // slowest query rather than for their sum.
  std::vector<std::optional<base::Error>> failed(kFleetQueries);
  {
    std::vector<std::jthread> threads;
    std::size_t next = 0;
    const auto ask = [&](auto query, auto* into) {
      const std::size_t i = next++;
      threads.emplace_back([&api, &failed, query, into, i] {
        auto r = query(*api[i]);
        if (r) {
          *into = std::move(*r);
        } else {
          failed[i] = std::move(r.error());
        }
      });
    };
    for (const auto& q : instant) {
      ask([&q, now](promql::Client& c) { return c.Query(q.expr, now); }, q.into);
    }
    for (const auto& q : raw) {
      ask([&q, now](promql::Client& c) { return c.QuerySamples(q.expr, now); }, q.into);
    }
    // The last CPU reading within each step: a plain selector would carry a
    // reading on over the store's look-back (five minutes in Prometheus)
    // through records that left it out.
    const std::int64_t end = StepEnd(now, kSparkStepSec);
    auto hour = api[next]->QueryRange(
        "last_over_time(harrowlark_cpu[" + std::to_string(kSparkStepSec) + "s])",
        end - kSparkRangeSec, end, kSparkStepSec);
    if (hour) {
      a.cpu_hour = std::move(*hour);
    } else {
      failed[next] = std::move(hour.error());
    }
  }
  for (auto& f : failed) {
    if (f) return base::Fail(std::move(*f));
  }
  return Build(std::move(a), now, silent_after);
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
