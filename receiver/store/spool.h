// The spool: where the fleet's records wait, on disk, while the store cannot
// take them.
//
// A directory of the gateway's own holds a segment log (segment_log.h) of
// entries, each a record or a point of the gateway's own (the expected
// fleet, the refused nodes), in the order they were held; the file
// "position", how far the drain has come, replaced atomically once the store
// acknowledged everything before it; and the file "lock", locked for as long
// as a gateway has the directory, so that no second one appends to it or
// drains it.
//
// The promise: entries that Append returned success for are on disk, an
// fdatasync covering them, and are written to the store unless it refuses
// them (those are dropped, counted by reason: the agent that sent them is no
// longer waiting). At least once: a stop or crash between the store's answer
// and the saved position writes some entries twice, which each store keeps
// once (the same series, time and value).
//
// Order: the drain writes the entries in the order they were held, and
// while the spool holds anything the writers hold every new entry behind
// them instead of writing to the store (StoreWriter, WriteOrHold), so that a
// store which refuses a sample older than its series' newest (Prometheus)
// takes every one.
//
// Bounds: Append refuses (and the agent hears 503 with Retry-After, nothing
// is acknowledged and then dropped) when the log would pass max_bytes, when
// its file system would keep less than keep_free bytes free, when the oldest
// entry has waited max_age, and on an I/O error (ENOSPC, EIO); the next
// Append tries again.
//
// Thread rule: everything from any thread; the drain runs on a thread of its
// own between StartDrain and the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "receiver/store/points.h"
#include "receiver/store/segment_log.h"
#include "receiver/store/store.h"
#include "receiver/store/store_stats.h"

namespace harrowlark::receiver {

struct SpoolSettings {
  std::string dir;  // made (0700) when missing
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Under the hour Prometheus' head takes samples behind its newest.
  std::chrono::seconds max_age{1800};
  std::uint64_t keep_free = std::uint64_t{256} << 20;
  std::uint64_t segment_bytes = std::uint64_t{8} << 20;
};

struct DrainSettings {
  double rate = 2500;  // entries written per second at most
  // A round's time, as the writers' (see writer.h).
  std::chrono::milliseconds round_time{6000};
  // The first wait after a failed write; doubled up to max_backoff.
  std::chrono::milliseconds backoff{500};
  std::chrono::milliseconds max_backoff{5000};
};

// One entry of the spool, decoded.
struct SpoolEntry {
  enum class Kind : unsigned char {
    kRecord = 'R',
    kExpected = 'E',
    kRefused = 'X',
    kInfo = 'I',
  };
  Kind kind = Kind::kRecord;
  std::int64_t held_at = 0;  // Unix seconds
  payload::Record record;
  ExpectedPoint expected;
  RefusedPoint refused;
  InfoPoint info;
};
// The entries of points, in the spool's encoding: the records, then the
// expected points, then the refused ones, then the info points.
void EncodeEntries(const Points& points, std::int64_t held_at, std::vector<std::string>& out);
// Fails on bytes no EncodeEntries wrote.
std::optional<SpoolEntry> DecodeEntry(std::string_view bytes);

class Spool {
 public:
  // Takes the directory: makes it when missing, locks it (failing when
  // another gateway has it), opens the log, cutting a torn or corrupt tail
  // (logged), and counts what waits in it.
  static base::Result<std::unique_ptr<Spool>> Open(const SpoolSettings& settings);
  // Stops the drain: a write under way is cancelled, and its entries are
  // written again by the next drain.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Whether anything waits to be drained.
  bool HasBacklog() const { return waiting_.load(std::memory_order_acquire) > 0; }
  // Holds points behind everything held before, syncs, and returns once an
  // fdatasync covers them; or fails saying why (see Bounds above).
  base::Result<void> Append(const Points& points);

  // Starts writing what waits to store, in order, at settings.rate entries
  // per second at most; the stats count its writes as the writers' do.
  void StartDrain(std::unique_ptr<Store> store, StoreStats& stats, DrainSettings settings);

  // Entries waiting, and the bytes of the log.
  std::uint64_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  std::uint64_t bytes() const;
  // Appends the spool's series in the Prometheus text format.
  void AppendPrometheus(std::string& out) const;

 private:
  // The entries held in one second: the unit the oldest entry's age and the
  // count of what waits are kept in, so that what the spool keeps in memory
  // is bounded by the seconds it spans, not by its entries.
  struct Second {
    std::int64_t held_at;
    std::uint64_t entries;
  };
  enum class AppendRefusal { kFull, kAge, kSpace, kError, kCount };

  Spool(SpoolSettings settings, base::Fd lock, std::unique_ptr<SegmentLog> log,
        LogPosition position, base::Context ctx);
  base::Result<void> CountWaiting();
  std::optional<std::string> CheckRoom(std::uint64_t incoming, std::int64_t now,
                                       AppendRefusal& why) const;
  void Refusing(std::optional<AppendRefusal> why, const std::string& text);
  // Makes the log's size and the oldest entry's time readable without mu_.
  // REQUIRES: mu_ held (or no other thread yet).
  void Publish();
  // Saves the position, then forgets what lies before it.
  base::Result<void> Commit(LogPosition next, std::uint64_t entries);

  void Drain(std::unique_ptr<Store> store, StoreStats& stats, DrainSettings settings);
  // Writes entries in order; returns how many from the front are decided
  // (stored, or refused and dropped). A store failure stops it, kept in
  // failed.
  std::size_t WriteEntries(class RoundWriter& round, Store& store, StoreStats& stats,
                           std::vector<SpoolEntry>& entries, std::optional<base::Error>& failed,
                           bool& undecided);

  const SpoolSettings settings_;
  base::Fd lock_;
  base::Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable more_;
  std::unique_ptr<SegmentLog> log_;  // under mu_
  LogPosition position_;             // the drain's, saved; under mu_
  std::deque<Second> seconds_;       // what waits, oldest first; under mu_
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::int64_t> oldest_held_at_{0};  // 0: nothing waits
  std::vector<std::string> encoded_;             // under mu_, kept between appends
  std::optional<AppendRefusal> refusing_;
  std::chrono::steady_clock::time_point refusal_logged_{};

  // Counters for /metrics.
  std::atomic<std::uint64_t> appends_{0};
  std::atomic<std::uint64_t> appended_entries_{0};
  std::atomic<std::uint64_t> refused_appends_[static_cast<int>(AppendRefusal::kCount)]{};
  std::atomic<std::uint64_t> drained_{0};
  std::atomic<std::uint64_t> dropped_refused_{0};
  std::atomic<std::uint64_t> dropped_unreadable_{0};
  std::atomic<std::uint64_t> corrupt_bytes_{0};
  static constexpr std::array<double, 10> kSyncBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                          0.025,  0.05,  0.1,    0.25,  1};
  mutable std::mutex stats_mu_;  // the sync histogram's alone
  std::array<std::uint64_t, kSyncBuckets.size()> sync_buckets_{};
  std::uint64_t syncs_ = 0;
  double sync_seconds_ = 0;

  std::thread drain_;
};

// Writes points to store, or holds them in spool (when not null): behind a
// backlog without asking the store, or when the store fails them (a
// refusal is the store's answer, and stays one).
base::Result<void> WriteOrHold(Store& store, Spool* spool, const base::Context& ctx,
                               const Points& points);

}  // namespace harrowlark::receiver
