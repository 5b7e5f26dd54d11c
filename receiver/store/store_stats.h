// What the store writers count, for the gateway's GET /metrics.
// Thread-safe: every writer counts into the one StoreStats without a lock
// but the histogram's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace harrowlark::receiver {

class StoreStats {
 public:
  // What became of one write.
  enum class Written {
    kStored,   // acknowledged
    kRefused,  // refused as a whole (400, 409): its records are then split
    kFailed,   // failed, or no answer in time
  };
  // One write, after the given time.
  void BatchWritten(Written written, double seconds);
  // Records the store refused, answered 409 (with or without a write).
  void RecordsRefused(std::uint64_t n) { refused_records_.fetch_add(n, std::memory_order_relaxed); }
  // Whether the last store write, on any writer, failed; returns what it
  // was before, so that a spell of failures is logged once and its end once.
  bool SetStoreFailing(bool failing) { return store_failing_.exchange(failing); }

  // Appends the store's series in the Prometheus text format.
  void AppendPrometheus(std::string& out) const;

 private:
  // Past the longest store timeout (300 s), so that slow writes show.
  static constexpr std::array<double, 15> kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 300};

  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> store_errors_{0};
  std::atomic<std::uint64_t> refused_writes_{0};
  std::atomic<std::uint64_t> refused_records_{0};
  std::atomic<bool> store_failing_{false};
  mutable std::mutex mu_;
  std::array<std::uint64_t, kBuckets.size()> bucket_counts_{};
  std::uint64_t latency_count_ = 0;
  double latency_sum_ = 0;
};

}  // namespace harrowlark::receiver
