// The gateway's own health, served at GET /metrics in the Prometheus text
// format. Thread-safe: counters are atomics, the latency histogram has its
// own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace harrowlark::receiver {

class Stats {
 public:
  // One answer to a POST on the ingest path.
  void Answered(int status);
  // One batch written, or not, after the given time.
  void BatchWritten(bool ok, double seconds);
  // The text for GET /metrics; queued is the number of records waiting.
  std::string Prometheus(std::size_t queued) const;

 private:
  // The statuses the ingest path answers with, each counted apart.
  static constexpr std::array<int, 7> kStatuses = {200, 400, 401, 403, 413, 429, 503};
  static constexpr std::array<double, 11> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    5};

  std::array<std::atomic<std::uint64_t>, kStatuses.size() + 1> answers_{};  // last: any other
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> store_errors_{0};
  mutable std::mutex mu_;
  std::array<std::uint64_t, kBuckets.size()> bucket_counts_{};
  std::uint64_t latency_count_ = 0;
  double latency_sum_ = 0;
};

}  // namespace harrowlark::receiver
