// The gateway's own health, served at GET /metrics in the Prometheus text
// format. Thread-safe: every event loop counts into the one Stats without a
// lock; the store writers count into its StoreStats.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "receiver/fleetpage/fetch_stats.h"
#include "receiver/store/drain.h"
#include "receiver/store/expected_stats.h"
#include "receiver/store/spool.h"
#include "receiver/store/store_stats.h"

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
  kUnread,           // a connection closed: its answer was not taken in time
};
inline constexpr std::size_t kRefusals = 17;

// The label value of a refusal, e.g. "too_large".
std::string_view RefusalName(Refusal r);

class Stats {
 public:
  void Accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void Refused(Refusal r) {
    refusals_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
  }
  void ConnectionOpened() { connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { connections_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t connections() const { return connections_.load(std::memory_order_relaxed); }

  // The writers' own counts.
  StoreStats& store() { return store_; }
  // Their series join /metrics; they must outlive the Stats' readers.
  void SetSpool(const Spool* spool, const Drain* drain) {
    spool_ = spool;
    drain_ = drain;
  }
  // The expected fleet's writer and the fleet page's reads join /metrics.
  // REQUIRES: set before the loops serve /metrics.
  void SetExpected(std::shared_ptr<const ExpectedStats> s) { expected_ = std::move(s); }
  void SetPageFetch(std::shared_ptr<const fleet_page::FetchStats> s) { page_ = std::move(s); }
  // Whether the last answer was a 429; returns what it was before, so that a
  // spell of 429 answers is logged once.
  bool SetRefusingFull(bool refusing) { return refusing_full_.exchange(refusing); }

  // The text for GET /metrics; queued is the number of records waiting.
  std::string Prometheus(std::size_t queued) const;

 private:
  std::atomic<std::uint64_t> accepted_{0};
  std::array<std::atomic<std::uint64_t>, kRefusals> refusals_{};
  std::atomic<std::int64_t> connections_{0};
  std::atomic<bool> refusing_full_{false};
  StoreStats store_;
  const Spool* spool_ = nullptr;
  const Drain* drain_ = nullptr;
  std::shared_ptr<const ExpectedStats> expected_;
  std::shared_ptr<const fleet_page::FetchStats> page_;
};

}  // namespace harrowlark::receiver
