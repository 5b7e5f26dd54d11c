// The spool: a durable log of the entries the gateway holds (spool_entry.h),
// read through named cursors. It knows nothing of where the entries go:
// whoever reads through a cursor writes them on and then moves it.
//
// A directory of the gateway's own holds a segment log (segment_log.h) of
// entries in the order they were held; one file per cursor (spool_cursor.h),
// replaced atomically when its reader moves it; and the file "lock", locked
// for as long as a gateway has the directory, so that no second one appends
// to it or reads it.
//
// The promise: entries that Append returned success for are on disk, an
// fdatasync covering them, and stay until every cursor has passed them and
// saved a position past them. A failed append or sync holds nothing: the
// log cuts back to what its last sync covered, and no count moves.
//
// Bounds: Append refuses (and the agent hears 503 with Retry-After, nothing
// is acknowledged and then dropped) when the log would pass max_bytes (what
// the disk holds, drained segments not yet removed included), when its
// file system would keep less than keep_free bytes free, when the oldest
// entry has waited max_age, and on an I/O error (ENOSPC, EIO, a read-only
// file system); the next Append tries again.
//
// Damage: Open checks each cursor against the log (a position past its
// segment's end, or in a segment newer than any the log holds, is
// corrected, saved, logged and counted), and counts what waits; what the
// reader cannot read is counted when a cursor first reads past it, logged
// once per segment, and an unreadable segment is kept under a name that
// says so. Neither stops Open.
//
// Thread rule: everything from any thread; one reader per cursor.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "receiver/store/env.h"
#include "receiver/store/points.h"
#include "receiver/store/segment_log.h"
#include "receiver/store/spool_cursor.h"
#include "receiver/store/spool_entry.h"

namespace harrowlark::receiver {

struct SpoolSettings {
  std::string dir;  // made (0700) when missing
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Under the hour Prometheus' head takes samples behind its newest.
  std::chrono::seconds max_age{1800};
  std::uint64_t keep_free = std::uint64_t{256} << 20;
  std::uint64_t segment_bytes = std::uint64_t{8} << 20;
  // The cursors that read the log (ValidCursorName): the log keeps what any
  // of them has yet to pass, once, whatever their number. A cursor without
  // a file starts at the first segment kept.
  std::vector<std::string> cursors = {std::string(kDefaultCursor)};
};

class Spool {
 public:
  // Takes the directory: makes it when missing, locks it (failing when
  // another gateway has it; on a read-only file system through a read-only
  // descriptor), opens the log, loads and checks each cursor, and counts
  // what waits. A full or read-only file system, damage, and parts that
  // cannot be read or counted are logged, not failures.
  static base::Result<std::unique_ptr<Spool>> Open(const SpoolSettings& settings,
                                                   Env& env = DefaultEnv());
  // REQUIRES: no reader waits in WaitToRead or WaitForAppend.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Holds points behind everything held before, syncs, and returns once an
  // fdatasync covers them; or fails saying why (see Bounds above).
  base::Result<void> Append(const Points& points);
  // Appends points when anything waits for any cursor, and says so (true),
  // or appends nothing (false): the check and the append are one step under
  // the lock an append holds through its sync, so that an append under way
  // counts as something waiting and nothing can come between.
  base::Result<bool> AppendIfBacklog(const Points& points);
  // Whether anything waits for any cursor.
  bool HasBacklog() const;

  // Reads at most max_entries (at least one when any waits) from where the
  // cursor stands, without moving it. Damage met is counted and logged
  // here. Fails on an I/O error that the reader could not step over.
  base::Result<LogRead> Read(std::string_view cursor, std::size_t max_entries);
  // Whether the cursor has anything to read.
  bool Behind(std::string_view cursor) const;
  // Moves the cursor to next, past entries entries, and saves it; once it
  // is saved, removes the segments that every cursor has passed. The
  // cursor moves even when the save fails (the error is returned): its
  // reader goes on, and a restart before a later save reads again from the
  // saved position.
  base::Result<void> Advance(std::string_view cursor, LogPosition next, std::uint64_t entries);
  // Whether the cursor stands past its saved position (a save failed).
  bool Unsaved(std::string_view cursor) const;
  // Saves the cursor where it stands when its last save failed, then
  // removes what every cursor has passed.
  base::Result<void> SaveAgain(std::string_view cursor);

  // Entries appended since Open.
  std::uint64_t appended() const { return appended_entries_.load(std::memory_order_acquire); }
  // Block until the cursor has something to read (WaitToRead), or entries
  // were appended after the appended() count seen (WaitForAppend); or until
  // deadline, or until ctx is cancelled and Interrupt called.
  void WaitToRead(std::string_view cursor, const base::Context& ctx,
                  std::chrono::steady_clock::time_point deadline);
  void WaitForAppend(std::uint64_t seen, const base::Context& ctx,
                     std::chrono::steady_clock::time_point deadline);
  // Wakes every wait, to look at its ctx.
  void Interrupt();

  // Entries waiting for the cursor furthest behind, and the bytes of the log.
  std::uint64_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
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
  struct Cursor {
    std::string name;
    LogPosition at;  // where its next read starts
    // What its file says, or the position when the file says more: what
    // the segments before it may be removed for.
    LogPosition saved;
    bool unsaved = false;
    // Open could not count everything after it: it reads until the end.
    bool uncounted = false;
    std::deque<Second> seconds;  // what waits for it, oldest first
    std::uint64_t waiting = 0;
  };
  enum class AppendRefusal { kFull, kAge, kSpace, kError, kCount };

  Spool(SpoolSettings settings, Env& env, base::Fd lock, std::unique_ptr<SegmentLog> log);
  // Open's steps after the log is open.
  base::Result<void> LoadCursors();
  void CountWaiting();
  void NoteUnreadable(const LogRead& read);

  Cursor* Find(std::string_view name);
  const Cursor* Find(std::string_view name) const;
  // REQUIRES: mu_ held.
  base::Result<void> AppendLocked(const Points& points);
  bool BacklogLocked() const;
  bool BehindLocked(const Cursor& c) const;
  std::optional<std::string> CheckRoom(std::uint64_t incoming, std::int64_t now,
                                       AppendRefusal& why) const;
  void Refusing(std::optional<AppendRefusal> why, const std::string& text);
  // Removes the segments every cursor's saved position has passed.
  base::Result<void> DropPassed();
  // Makes the counts, the log's size and the oldest entry's time readable
  // without mu_.
  void Publish();

  const SpoolSettings settings_;
  Env& env_;
  base::Fd lock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;   // an append, or Interrupt
  std::unique_ptr<SegmentLog> log_;   // under mu_
  std::vector<Cursor> cursors_;       // under mu_
  std::vector<std::string> encoded_;  // under mu_, kept between appends
  std::optional<AppendRefusal> refusing_;
  std::chrono::steady_clock::time_point refusal_logged_{};
  // Damage is counted once: when a read first passes this.
  LogPosition damage_counted_to_;  // under mu_
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::int64_t> oldest_held_at_{0};  // 0: nothing waits
  std::atomic<bool> unsaved_{false};

  // Counters for /metrics.
  std::atomic<std::uint64_t> appends_{0};
  std::atomic<std::uint64_t> appended_entries_{0};
  std::atomic<std::uint64_t> refused_appends_[static_cast<int>(AppendRefusal::kCount)]{};
  std::atomic<std::uint64_t> corrupt_bytes_{0};
  std::atomic<std::uint64_t> unreadable_bytes_{0};
  std::atomic<std::uint64_t> corrections_{0};
  static constexpr std::array<double, 10> kSyncBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                          0.025,  0.05,  0.1,    0.25,  1};
  mutable std::mutex stats_mu_;  // the sync histogram's alone
  std::array<std::uint64_t, kSyncBuckets.size()> sync_buckets_{};
  std::uint64_t syncs_ = 0;
  double sync_seconds_ = 0;
};

}  // namespace harrowlark::receiver
