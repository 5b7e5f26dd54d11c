// The fleet as the page shows it: read from the store in the background, at
// a fixed period, by one thread; every reader takes the last good read at
// once, whatever the number of readers and however slow the store. A read
// that fails leaves the last good one in place, with its error beside it.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "receiver/fleetpage/fetch_stats.h"
#include "receiver/fleetpage/page_model.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver::fleet_page {

struct CacheSettings {
  std::chrono::seconds period{30};  // from the start of one read to the next
  std::int64_t silent_after = 180;
  std::size_t max_series = 0;  // per answer
  std::size_t max_bytes = 0;   // per answer: the client's bound, for the page's text
  std::string shown;           // the store's address without a password
};

class FleetCache {
 public:
  // The nodes of the tokens file now; called on the reading thread.
  using Known = std::function<KnownFleet()>;
  // Starts reading at once. REQUIRES: ctx outlives the cache; cancelling it
  // ends a read under way.
  FleetCache(std::unique_ptr<promql::Client> api, Known known, CacheSettings settings,
             const base::Context& ctx);
  ~FleetCache();  // REQUIRES: ctx is cancelled
  FleetCache(const FleetCache&) = delete;
  FleetCache& operator=(const FleetCache&) = delete;

  struct Snapshot {
    std::shared_ptr<const Fleet> fleet;  // null before the first good read
    std::string error;                   // why the last read failed; "" when it did not
  };
  Snapshot Get() const;
  // From the start of one read to the next.
  std::chrono::seconds period() const { return settings_.period; }
  std::shared_ptr<const FetchStats> stats() const { return stats_; }

 private:
  void Run();

  std::unique_ptr<promql::Client> api_;
  const Known known_;
  const CacheSettings settings_;
  const base::Context& ctx_;
  const std::shared_ptr<FetchStats> stats_ = std::make_shared<FetchStats>();
  mutable std::mutex mu_;
  Snapshot last_;
  std::thread thread_;
};

// The text that says why the fleet cannot be read from shown, naming the
// flag when the address has no PromQL API at all.
std::string Problem(const base::Error& err, const std::string& shown);

}  // namespace harrowlark::receiver::fleet_page
