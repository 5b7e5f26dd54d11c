// The gateway's own health, served at GET /metrics in the Prometheus text
// format. Thread-safe: every event loop and store writer counts into the one
// Stats without a lock but the histogram's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace harrowlark::receiver {

// Why a request or a connection was refused: a fixed, small label set.
enum class Refusal {
  kToken,            // 401: no known bearer token
  kNode,             // 403: the token is another node's
  kInvalid,          // 400: the body is not a valid record
  kTs,               // 400: ts outside the accepted window
  kTooLarge,         // 413: head or body over its limit
  kEncoding,         // 415: a Content-Encoding
  kLength,           // 411: a POST with neither a length nor chunks
  kMethod,           // 405
  kPath,             // 404
  kFull,             // 429: too many records wait for the store
  kStore,            // 503: the store did not take the batch
  kStoreRefused,     // 409: the store refused the record itself
  kStopping,         // 503: the gateway is stopping
  kMalformed,        // 400: not HTTP the front could read
  kConnectionLimit,  // a connection closed at once: --max-connections open
  kDeadline,         // a connection closed: its request did not arrive in time
};
inline constexpr std::size_t kRefusals = 16;

// The label value of a refusal, e.g. "too_large".
std::string_view RefusalName(Refusal r);

class Stats {
 public:
  void Accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void Refused(Refusal r) {
    refusals_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  // One batch written, or not, after the given time.
  void BatchWritten(bool ok, double seconds);
  void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t connections() const { return connections_.load(std::memory_order_relaxed); }

  // Whether the last store write, on any writer, failed; returns what it
  // was before, so that a spell of failures is logged once and its end once.
  bool SetStoreFailing(bool failing) { return store_failing_.exchange(failing); }
  // The same for a spell of 429 answers.
  bool SetRefusingFull(bool refusing) { return refusing_full_.exchange(refusing); }

  // The text for GET /metrics; queued is the number of records waiting.
  std::string Prometheus(std::size_t queued) const;

 private:
  // Past the longest store timeout (300 s), so that slow writes show.
  static constexpr std::array<double, 15> kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 300};

  std::atomic<std::uint64_t> accepted_{0};
  std::array<std::atomic<std::uint64_t>, kRefusals> refusals_{};
  std::atomic<std::int64_t> connections_{0};
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> store_errors_{0};
  std::atomic<bool> store_failing_{false};
  std::atomic<bool> refusing_full_{false};
  mutable std::mutex mu_;
  std::array<std::uint64_t, kBuckets.size()> bucket_counts_{};
  std::uint64_t latency_count_ = 0;
  double latency_sum_ = 0;
};

}  // namespace harrowlark::receiver
