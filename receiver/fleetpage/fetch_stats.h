// What the fleet page's last read of the store took, for the gateway's
// /metrics: written by the page's reading thread, read by any.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace harrowlark::receiver::fleet_page {

// The last read, for the gateway's /metrics.
struct FetchStats {
  std::atomic<std::int64_t> last_ms{0};       // how long it took
  std::atomic<std::uint64_t> last_series{0};  // the series it read
  std::atomic<std::uint64_t> last_bytes{0};   // its answers' bytes
  std::atomic<std::uint64_t> last_cut{0};     // its answers a bound cut
  std::atomic<std::uint64_t> errors{0};       // reads that failed, all told
  std::atomic<std::int64_t> good_at{0};       // Unix seconds of the fleet shown; 0 before the first

  // Appends the series in the Prometheus text format; now gives the age.
  void AppendPrometheus(std::string& out, std::int64_t now) const;
};

}  // namespace harrowlark::receiver::fleet_page
