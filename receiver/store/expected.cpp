/*
 * Turns the current node list into batches of points and writes them to a store once a period, on
 * one thread. Run is the loop: it rounds the time down to the period, asks the callbacks for
 * nodes, has the batch builders split the points, and passes each series to WriteSeries, which
 * keeps that series' failure state. Start makes the store and the context before the thread, and
 * the destructor cancels the context before it joins. The context is also checked between series,
 * so a stop can end a period early.
 */
#include "receiver/store/expected.h"

#include <ctime>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "internal/base/context.h"
#include "internal/base/log.h"

namespace harrowlark::receiver {

std::vector<std::vector<ExpectedPoint>> ExpectedWrites(const std::vector<std::string>& nodes,
                                                       std::int64_t ts) {
  std::vector<std::vector<ExpectedPoint>> writes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Index 0 opens the first batch, so back() has one to add to: 12,000 nodes give batches of
    // 5,000, 5,000 and 2,000, and no nodes give no batch.
    if (i % kExpectedPerWrite == 0) writes.emplace_back();
    writes.back().push_back({nodes[i], ts});
  }
  return writes;
}

std::vector<std::vector<InfoPoint>> InfoWrites(const std::vector<FleetNode>& fleet,
                                               std::int64_t ts) {
  std::vector<std::vector<InfoPoint>> writes;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    if (i % kExpectedPerWrite == 0) writes.emplace_back();
    writes.back().push_back({fleet[i].node, fleet[i].labels, ts});
  }
  return writes;
}

std::vector<std::vector<RefusedPoint>> RefusedWrites(const std::vector<std::string>& fleet,
                                                     const std::vector<RefusedNode>& refused,
                                                     std::int64_t ts) {
  std::vector<std::vector<RefusedPoint>> writes;
  if (refused.empty()) return writes;
  // The views point into fleet's strings, which outlive the set.
  const std::unordered_set<std::string_view> known(fleet.begin(), fleet.end());
  std::size_t n = 0;
  for (const RefusedNode& r : refused) {
    if (!known.contains(r.node)) continue;
    // n counts only nodes that passed the filter. With the loop position instead, a first refused
    // node outside fleet would leave back() without a batch.
    if (n++ % kExpectedPerWrite == 0) writes.emplace_back();
    writes.back().push_back({r.node, r.reason, ts});
  }
  return writes;
}

struct ExpectedWriter::State {
  State(std::unique_ptr<Store> s, ExpectedWriter::Fleet f, ExpectedWriter::Refused r,
        std::chrono::seconds p, base::Context c, Holder* h)
      : store(std::move(s)),
        holder(h),
        fleet(std::move(f)),
        refused(std::move(r)),
        period(p.count()),
        ctx(std::move(c)) {}

  // One of the period's series, written apart from the others so that a
  // failure of one cannot cost the others their points.
  struct Series {
    std::string_view what;  // for the log: "the expected fleet"
    bool failing = false;
  };

  // Writes each of writes into the field of Points that carries them; a
  // spell of failures is logged once as it begins and once as it ends.
  template <typename Point>
  void WriteSeries(Series& series, const std::vector<std::vector<Point>>& writes,
                   std::span<const Point> Points::*field) {
    base::Result<void> written;
    for (const auto& points : writes) {
      Points p;
      // The span only views the batch, which must therefore stay alive and unchanged until Write
      // returns.
      p.*field = points;
      written = Write(p);
      if (!written) {
        ++stats->errors;
        // One failed batch ends this series for the period; the batches before it stay counted in
        // period_points.
        break;
      }
      period_points += points.size();
    }
    // A stop can make the write under way fail, so this returns before that could be logged as a
    // store failure.
    if (ctx.Canceled()) return;
    if (!written && !series.failing) {
      base::Log().Print("harrowlark-receiver: cannot write " + std::string(series.what) + ": " +
                        written.error().Text());
    } else if (written && series.failing) {
      base::Log().Print("harrowlark-receiver: writing " + std::string(series.what) +
                        " works again");
    }
    series.failing = !written;
  }

  base::Result<void> Write(const Points& points) {
    return WriteOrHold(*store, holder, ctx, points);
  }

  void Run() {
    for (std::int64_t now = std::time(nullptr); !ctx.Canceled(); now = std::time(nullptr)) {
      // With a period of 60, a time of 1000 gives ts 960, and the next round is due at 1020.
      const std::int64_t ts = now - now % period;
      const auto began = std::chrono::steady_clock::now();
      period_points = 0;
      const std::vector<FleetNode> listed = fleet();
      std::vector<std::string> nodes;
      nodes.reserve(listed.size());
      for (const FleetNode& n : listed) nodes.push_back(n.node);
      WriteSeries(expected, ExpectedWrites(nodes, ts), &Points::expected);
      if (ctx.Canceled()) return;
      WriteSeries(info, InfoWrites(listed, ts), &Points::info);
      if (ctx.Canceled()) return;
      // Calling an empty std::function would throw, so the series is skipped when no callback was
      // given.
      if (refused)
        WriteSeries(refused_nodes, RefusedWrites(nodes, refused(), ts), &Points::refused);
      if (ctx.Canceled()) return;
      // Set only once the whole period has run, so a stop midway leaves the previous period's
      // figures in place.
      stats->last_points = period_points;
      stats->last_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
      const std::int64_t next = ts + period;
      now = std::time(nullptr);
      // Writes that run past next skip the sleep, and the new round takes its ts from the current
      // time. With ts 960 and a period of 60, writes that end at 1090 are followed by a round at
      // 1080, and 1020 gets no points.
      if (next > now && !ctx.Sleep(base::Duration::Seconds(next - now))) return;
    }
  }

  std::unique_ptr<Store> store;
  Holder* const holder;
  const ExpectedWriter::Fleet fleet;
  const ExpectedWriter::Refused refused;
  const std::int64_t period;
  Series expected{"the expected fleet"};
  Series info{"the nodes' labels"};
  Series refused_nodes{"the refused nodes"};
  base::Context ctx;
  // Shared, so that a holder of stats() can still read the counters after this state is gone.
  const std::shared_ptr<ExpectedStats> stats = std::make_shared<ExpectedStats>();
  std::uint64_t period_points = 0;
  std::thread thread;
};

base::Result<std::unique_ptr<ExpectedWriter>> ExpectedWriter::Start(const StoreFactory& make_store,
                                                                    Fleet fleet, Refused refused,
                                                                    std::chrono::seconds period,
                                                                    Holder* holder) {
  auto store = make_store();
  if (!store) return base::Fail(base::Error::Wrap("expected fleet", store.error()));
  auto ctx = base::Context::New();
  if (!ctx) return base::Fail(base::Error::Wrap("expected fleet", ctx.error()));
  auto state = std::make_unique<State>(std::move(*store), std::move(fleet), std::move(refused),
                                       period, std::move(*ctx), holder);
  // The thread keeps a plain pointer to the state. Moving the unique_ptr into the writer does not
  // move the state itself, and the destructor joins before freeing it.
  state->thread = std::thread([s = state.get()] { s->Run(); });
  return std::unique_ptr<ExpectedWriter>(new ExpectedWriter(std::move(state)));
}

ExpectedWriter::ExpectedWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<const ExpectedStats> ExpectedWriter::stats() const { return state_->stats; }

ExpectedWriter::~ExpectedWriter() {
  // Must come before the join, which would otherwise wait for a loop that has no other way to end.
  state_->ctx.Cancel();
  state_->thread.join();
}

}  // namespace harrowlark::receiver
