// What the expected-fleet writer did in its last period, for the gateway's
// /metrics: the writer counts, the metrics page reads. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace harrowlark::receiver {

struct ExpectedStats {
  std::atomic<std::uint64_t> last_points{0};  // written in the last period
  std::atomic<std::int64_t> last_ms{0};       // the last period's writes took
  std::atomic<std::uint64_t> errors{0};       // writes that failed, all told

  // Appends the series in the Prometheus text format.
  void AppendPrometheus(std::string& out) const;
};

}  // namespace harrowlark::receiver
