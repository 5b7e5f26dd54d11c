// The drain: writes what waits in the spool to one store, in the order it
// was held, through a cursor of its own, on a thread of its own.
//
// Each round reads a chunk through the cursor, writes it (records through a
// RoundWriter, which finds the ones the store refuses; the gateway's own
// points as they are), and moves the cursor past what the store decided:
// stored, or refused and dropped (counted by reason: the agent that sent a
// refused record is no longer waiting). At least once: a stop or crash
// between the store's answer and the saved cursor writes some entries
// twice, which each store keeps once (the same series, time and value).
//
// Pace: while anything waits, the drain writes what is held meanwhile (the
// inflow) plus up to `rate` entries a second, so a backlog shrinks by up to
// `rate` a second whenever the store keeps up. What is held while the store
// fails is backlog, not inflow.
//
// Chunks: up to 1,000 entries, starting at one whenever a backlog begins and
// doubling after each clean write of a whole chunk, so that a store that
// cannot take many at once is found out with a small write, not the
// backlog. A write the store fails, that times out, or that a round leaves
// undecided halves the chunk (what it attempted, halved); a timeout also
// caps it there, above which it grows by one entry a clean write. So the
// writes that fail for their size send the store about twice the most it
// takes in time when a backlog begins, and little more however long it is.
//
// A cursor that cannot be saved (a full or read-only file system) does not
// stop the drain; it is saved again with its next move, or on a timer while
// nothing waits.
//
// Thread rule: Start and the destructor from one thread; AppendPrometheus
// from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "receiver/store/spool.h"
#include "receiver/store/store.h"
#include "receiver/store/store_stats.h"
#include "receiver/store/writer.h"

namespace harrowlark::receiver {

struct DrainSettings {
  // Entries a second written at most beyond the inflow.
  double rate = 2500;
  // A round's time, as the writers' (see writer.h).
  std::chrono::milliseconds round_time{6000};
  // The first wait after a failed write; doubled up to max_backoff.
  std::chrono::milliseconds backoff{500};
  std::chrono::milliseconds max_backoff{5000};
  // The first wait before a cursor that could not be saved is saved again
  // while nothing waits; doubled up to max_backoff.
  std::chrono::milliseconds save_retry{1000};
  // The spool's cursor it reads through.
  std::string cursor = std::string(kDefaultCursor);
};

class Drain {
 public:
  // Starts writing what waits in spool to store; the stats count its
  // writes as the writers' do. spool and stats must outlive the drain.
  static base::Result<std::unique_ptr<Drain>> Start(Spool& spool, std::unique_ptr<Store> store,
                                                    StoreStats& stats, DrainSettings settings);
  // Stops: a write under way is cancelled, and its entries are written
  // again by the next drain.
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Appends the drain's series in the Prometheus text format.
  void AppendPrometheus(std::string& out) const;

 private:
  // What became of one round's writes.
  struct Written {
    std::size_t decided = 0;    // entries from the front, stored or refused
    std::size_t attempted = 0;  // entries in the write that did not decide
    std::optional<base::Error> failed;
    bool undecided = false;  // the round writer ran out of writes or time
  };

  Drain(Spool& spool, std::unique_ptr<Store> store, StoreStats& stats, DrainSettings settings,
        base::Context ctx);
  void Run();
  // Adds what the rate allows since the last call, and what was held since
  // unless the store was failing: what arrives during an outage is backlog,
  // not inflow, and waits its turn at the rate.
  void Refill(bool failing);
  Written WriteEntries(RoundWriter& round, std::vector<SpoolEntry>& entries);
  // The chunk after a round that read `read` entries and wrote as w says.
  void Resize(std::size_t read, const Written& w);
  // Nothing to read: waits for more, retrying an unsaved cursor meanwhile.
  void Idle();

  Spool& spool_;
  std::unique_ptr<Store> store_;
  StoreStats& stats_;
  const DrainSettings settings_;
  base::Context ctx_;

  // The drain thread's own.
  std::size_t chunk_;
  std::size_t cap_;
  double budget_ = 0;  // entries it may write now
  std::chrono::steady_clock::time_point refilled_;
  std::uint64_t appended_seen_ = 0;
  std::chrono::milliseconds save_retry_;
  bool saving_failed_ = false;

  // Counters for /metrics.
  std::atomic<std::uint64_t> drained_{0};
  std::atomic<std::uint64_t> dropped_refused_{0};
  std::atomic<std::uint64_t> dropped_unreadable_{0};

  std::thread thread_;
};

}  // namespace harrowlark::receiver
