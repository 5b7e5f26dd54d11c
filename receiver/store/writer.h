// Writes batches of records to one store on a thread of its own, so that an
// event loop never waits for the store.
//
// The loop hands over each batch it cuts with Submit and goes on; the writer
// takes every batch waiting at once and writes them in one request, then
// hands them back marked stored or not, and calls wake so that the loop
// answers the agents waiting on them. A batch is written once: when the store
// fails, its records are answered 503 and the agents retry on their own
// schedule; the gateway never repeats a write that may have been stored.
//
// A store that refuses a write with 400 or 409 (Prometheus and its
// descendants refuse a whole request for one sample older than what they
// hold of its series, or at the same time with another value; InfluxDB for a
// field of another type) has stored none of it, or at most part of it
// that a second write stores again as it was. So the writer splits the
// records in halves and writes each again, down to the single records that
// are refused, which are answered 409 so that their agents do not retry
// what the store will never take; the others are stored. When a first half
// is stored, the refusal is in the second, which is split without being
// written whole.
//
// A refusal costs only the refused records, within two bounds per round
// (the records of one request to the store):
//  - writes: 1 + 2 * bit_width(n) to begin with, and 2 * bit_width(n) more
//    for each refused record found, n being the round's records; a round
//    never takes more than about 2n writes, all of them refused;
//  - time: no write starts later than WriterSettings::round_time after the
//    round began, so a round ends within round_time and one store timeout.
// A record still undecided at either bound is answered 503, and its agent
// sends it again on its own schedule.
// Where the store cannot take two records of one node at the same second in
// one request (Store::TakesTwoRecordsAtOneSecond), the second goes in a
// write after the first, under the same bounds.
//
// With a LastStored, a record older than the newest stored of its node is
// answered 409 without a write once the store has been seen to refuse such
// records (see last_stored.h).
//
// With a Holder, records the store fails (or that a round leaves undecided)
// are held in the spool instead, and answered 200 once synced; and while
// the spool holds anything, a round goes to the spool behind it without
// asking the store, so that a node's records reach the store in the order
// they came and a stalled store costs no round its timeout (see hold.h).
//
// Submit and TakeDone are called from the one loop that owns the writer;
// wake runs on the writer's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "receiver/store/hold.h"
#include "receiver/store/last_stored.h"
#include "receiver/store/store.h"
#include "receiver/store/store_stats.h"

namespace harrowlark::receiver {

// What became of a record, set by the writer.
enum class Outcome : unsigned char {
  kFailed,   // not stored: the store failed, the agent may try again
  kStored,   // the store acknowledged it
  kRefused,  // the store refused it; trying again will not help
  kHeld,     // held in the spool, synced: written to the store later
};

struct Batch {
  std::vector<payload::Record> records;  // released once written
  std::vector<void*> waiting;            // the request of each record, opaque here
  std::vector<Outcome> outcomes;         // one per record, set by the writer
  std::string refused;                   // why the store refused any refused here
  std::string failed;                    // why any failed here were neither stored nor held

  std::size_t size() const { return waiting.size(); }
};

struct WriterSettings {
  // No write of a round starts later than this after the round began.
  std::chrono::milliseconds round_time{6000};
  // Shared by every writer of the gateway; none: every record is written.
  LastStored* last_stored = nullptr;
  // Shared by every writer of the gateway; none: what the store fails is
  // answered 503.
  Holder* holder = nullptr;
};

// The writes a round of n records may spend before any refusal is found,
// and again for each refused record found: enough to isolate one record,
// about log2(n) writes when the halves beside it are stored, 2 log2(n) at
// worst.
int SplitWritesPerRefusal(std::size_t n);

// Writes the records of one round to a store, splitting them on a refusal
// within the bounds above; the part of the writer that runs on the caller's
// thread, shared by the writers and the spool's drain (drain.h).
class RoundWriter {
 public:
  // store and ctx must outlive the round writer.
  RoundWriter(Store& store, const base::Context& ctx, StoreStats& stats, WriterSettings settings);
  // Writes the records and sets each outcome (kStored, kRefused or
  // kFailed); returns why any was refused.
  std::string Write(std::span<const payload::Record*> records, std::span<Outcome*> outcomes);
  // The last Write's store failure, if a write failed (not refused).
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  // What one round has left to spend, and why it refused what it did.
  struct Round {
    int writes_left;
    int per_refusal;
    std::chrono::steady_clock::time_point deadline;
    std::string refused;  // the store's answer to a refused record
    bool started = false;
    // Whether one more write may start.
    bool TakeWrite();
  };

  // Writes records, splitting them on a refusal while the round allows; sets
  // the outcome each one points to. refused_whole: the store already refused
  // these together, so only their halves are written. Returns whether all
  // were stored.
  bool WriteSplitting(std::span<const payload::Record*> records, std::span<Outcome*> outcomes,
                      Round& round, bool refused_whole);
  // One write, timed and counted.
  base::Result<void> WriteOnce(std::span<const payload::Record*> records);
  // Moves the records of the first round to the front; returns how many.
  static std::size_t FirstRound(std::span<const payload::Record*> records,
                                std::span<Outcome*> outcomes);

  Store& store_;
  const base::Context& ctx_;
  StoreStats& stats_;
  const WriterSettings settings_;
  std::optional<base::Error> failure_;
};

class StoreWriter {
 public:
  // The writes are made under ctx, which must outlive the writer; cancelling
  // it ends a write under way at once (as a failure).
  StoreWriter(std::unique_ptr<Store> store, const base::Context& ctx, StoreStats& stats,
              std::function<void()> wake, WriterSettings settings = {});
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;
  ~StoreWriter();  // Close()

  void Submit(Batch batch);
  // The batches written (or failed) since the last call.
  std::vector<Batch> TakeDone();
  // Writes what is queued, then ends the thread.
  void Close();

 private:
  void Run();
  // Holds in the spool the records given (with if_backlog, only when
  // anything waits there), setting their outcomes to kHeld, or on failure
  // leaves them kFailed and says why in failed. Returns whether they were
  // held or meant to be: false leaves them to the store.
  bool Hold(std::span<const payload::Record*> records, std::span<Outcome*> outcomes,
            std::string& failed, bool if_backlog = false);
  // Counts the outcomes and logs what changed; asked_store: the round was
  // written to the store, not only to the spool.
  void Report(std::span<Outcome* const> outcomes, const std::string& refused, bool asked_store);

  std::unique_ptr<Store> store_;
  StoreStats& stats_;
  const std::function<void()> wake_;
  Holder* const holder_;
  RoundWriter round_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Batch> queued_;
  std::vector<Batch> done_;
  bool closing_ = false;
  // Set by the writer's thread alone.
  std::chrono::steady_clock::time_point refusal_logged_{};
  // Records refused, and left undecided, since the last line saying so.
  std::uint64_t refusals_unlogged_ = 0;
  std::uint64_t undecided_unlogged_ = 0;
  std::thread thread_;
};

}  // namespace harrowlark::receiver
