// Writes batches of records to one store on a thread of its own, so that an
// event loop never waits for the store.
//
// The loop hands over each batch it cuts with Submit and goes on; the writer
// takes every batch waiting at once and writes them in one request, then
// hands them back marked stored or not, and calls wake so that the loop
// answers the agents waiting on them. A batch is written once: when the store
// fails, its records are answered 503 and the agents retry on their own
// schedule; the gateway never repeats a write. Submit and TakeDone are called
// from the one loop that owns the writer; wake runs on the writer's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "receiver/stats.h"
#include "receiver/store.h"

namespace harrowlark::receiver {

struct Batch {
  std::string lines;  // each ending in a line feed
  std::size_t records = 0;
  std::vector<void*> waiting;  // the requests to answer, opaque here
  bool stored = false;         // set by the writer
};

class StoreWriter {
 public:
  // The writes are made under ctx, which must outlive the writer; cancelling
  // it ends a write under way at once (as a failure).
  StoreWriter(std::unique_ptr<Store> store, const base::Context& ctx, Stats& stats,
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

  std::unique_ptr<Store> store_;
  const base::Context& ctx_;
  Stats& stats_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Batch> queued_;
  std::vector<Batch> done_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace harrowlark::receiver
