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
// what the store will never take; the others are stored. The splitting is
// bounded (kMaxSplitWrites); records it leaves undecided are answered 503.
// Where the store cannot take two records of one node at the same second in
// one request (Store::TakesTwoRecordsAtOneSecond), the second goes in a
// write after the first, from the same budget.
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
#include "receiver/store/store.h"
#include "receiver/store/store_stats.h"

namespace harrowlark::receiver {

// What became of a record, set by the writer.
enum class Outcome : unsigned char {
  kFailed,   // not stored: the store failed, the agent may try again
  kStored,   // the store acknowledged it
  kRefused,  // the store refused it; trying again will not help
};

struct Batch {
  std::vector<payload::Record> records;  // released once written
  std::vector<void*> waiting;            // the request of each record, opaque here
  std::vector<Outcome> outcomes;         // one per record, set by the writer
  std::string refused;                   // why the store refused any refused here

  std::size_t size() const { return waiting.size(); }
};

// The writes one round of records may cost beyond its first when the store
// refuses: enough to find a few refused records among --batch-size's most,
// about 2 log2(n) writes each.
inline constexpr int kMaxSplitWrites = 64;

class StoreWriter {
 public:
  // The writes are made under ctx, which must outlive the writer; cancelling
  // it ends a write under way at once (as a failure).
  StoreWriter(std::unique_ptr<Store> store, const base::Context& ctx, StoreStats& stats,
              std::function<void()> wake);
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
  // Writes records, splitting them on a refusal while budget lasts; sets the
  // outcome each one points to.
  void WriteSplitting(std::span<const payload::Record*> records, std::span<Outcome*> outcomes,
                      int& budget, std::string& refused);
  // One write, timed and counted.
  base::Result<void> WriteOnce(std::span<const payload::Record*> records);
  // Moves the records of the first round to the front; returns how many.
  static std::size_t FirstRound(std::span<const payload::Record*> records,
                                std::span<Outcome*> outcomes);
  // Counts the outcomes and logs what changed.
  void Report(const std::vector<Outcome*>& outcomes, const std::string& refused);

  std::unique_ptr<Store> store_;
  const base::Context& ctx_;
  StoreStats& stats_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Batch> queued_;
  std::vector<Batch> done_;
  bool closing_ = false;
  // Set by the writer's thread alone.
  std::optional<base::Error> failure_;  // the round's write that failed, if one did
  std::chrono::steady_clock::time_point refusal_logged_{};
  std::thread thread_;
};

}  // namespace harrowlark::receiver
