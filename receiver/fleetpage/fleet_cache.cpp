/*
 * Reads the fleet in a loop on one thread and hands out the latest result. Run asks the store
 * without the lock and takes mu_ just to put the result in place, and Get copies the pointer and
 * the error under the same lock, so a slow store holds up no reader. The loop ends through the
 * context alone.
 */
#include "receiver/fleetpage/fleet_cache.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "receiver/fleetpage/page_fetch.h"

namespace harrowlark::receiver::fleet_page {

FleetCache::FleetCache(std::unique_ptr<promql::Client> api, Known known, CacheSettings settings,
                       const base::Context& ctx)
    : api_(std::move(api)), known_(std::move(known)), settings_(std::move(settings)), ctx_(ctx) {
  // Started in the body, when the other members are ready for Run to use.
  thread_ = std::thread([this] { Run(); });
}

// Joins without a signal of its own: with ctx not cancelled this would wait forever.
FleetCache::~FleetCache() { thread_.join(); }

FleetCache::Snapshot FleetCache::Get() const {
  const std::lock_guard lock(mu_);
  return last_;
}

void FleetCache::Run() {
  using Clock = std::chrono::steady_clock;
  while (!ctx_.Canceled()) {
    // The steady clock times the period, so a change of the wall clock does not stretch or shorten
    // it.
    const auto began = Clock::now();
    FetchTally tally;
    auto fleet =
        FetchFleet(*api_, known_ ? known_() : nullptr, std::time(nullptr), settings_.silent_after,
                   settings_.max_series, settings_.max_bytes, tally);
    const auto took = Clock::now() - began;
    // A read ended by cancellation is not counted as a failure.
    if (ctx_.Canceled()) return;
    stats_->last_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    stats_->last_series = tally.series;
    stats_->last_bytes = tally.bytes;
    if (fleet) {
      stats_->last_cut = fleet->cut.size();
      stats_->good_at = fleet->at;
      // Moves the fleet away, so cut and at are read above; allocated before the lock is taken.
      auto shared = std::make_shared<const Fleet>(std::move(*fleet));
      const std::lock_guard lock(mu_);
      last_ = {std::move(shared), ""};
    } else {
      ++stats_->errors;
      std::string why = Problem(fleet.error(), settings_.shown);
      const std::lock_guard lock(mu_);
      // Replaces the error alone: the last good fleet stays on show.
      last_.error = std::move(why);
    }
    const auto rest = settings_.period - took;
    // With a period of 30 s, a read of 12 s is followed by a rest of 18 s; one of 35 s leaves
    // nothing to rest, and the next begins at once.
    if (rest > Clock::duration::zero() &&
        !ctx_.Sleep(base::Duration::Milliseconds(
            std::chrono::duration_cast<std::chrono::milliseconds>(rest).count()))) {
      return;
    }
  }
}

std::string Problem(const base::Error& err, const std::string& shown) {
  if (promql::NoApi(err)) {
    return "The fleet page reads the store with PromQL, and " + shown +
           " has no PromQL query API (" + err.Text() +
           "). VictoriaMetrics and Prometheus serve one; InfluxDB does not. Start the gateway "
           "with --status-query set to the address of one that holds the fleet.";
  }
  return "Cannot read the fleet from " + shown + ": " + err.Text();
}

}  // namespace harrowlark::receiver::fleet_page
