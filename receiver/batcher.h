// Gathers the records that arrive together into batches and writes each
// batch to the store in one request.
//
// A record's caller waits in Submit until the batch that holds it has been
// written, so that 200 means stored. A batch is written once: when the store
// fails, every record in it is answered 503 and the agents retry on their own
// schedule; the gateway never repeats a batch, so nothing is stored twice on
// its account. Thread-safe: Submit is called from many server threads.
#pragma once

#include <chrono>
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

// A writer that is free takes whatever records wait, so batches form by
// themselves while the writers are busy (the more load, the larger the
// batches) and a lone record is not held back.
struct BatchOptions {
  std::size_t max_records = 1000;  // a batch this full is written at once
  // How long a free writer waits for company before it writes a batch that
  // is not full. 0 measured best: waiting only adds latency, and under load
  // the batches grow anyway.
  std::chrono::milliseconds max_delay{0};
  std::size_t max_queued = 20000;  // records waiting for a writer; beyond: 429
  int writers = 2;                 // batches written at the same time
};

class Batcher {
 public:
  // make_store is called once per writer thread. The writes are made under
  // ctx, which must outlive the Batcher.
  Batcher(const BatchOptions& options, const std::function<std::unique_ptr<Store>()>& make_store,
          Stats& stats, const base::Context& ctx);
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;
  ~Batcher();  // Close()

  // Queues one line (without its line feed) and waits until it is written.
  // 200 when the store acknowledged it, 503 when the store failed or the
  // batcher is closed, 429 at once when max_queued records already wait.
  int Submit(std::string_view line);
  // From now on batches are written without waiting for company: the
  // server is stopping and the records still coming are the last.
  void Hurry();
  // Writes what is queued without waiting for company, then ends the writer
  // threads. Submit answers 503 from then on.
  void Close();

  std::size_t queued() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Batch {
    std::string lines;
    std::size_t records = 0;
    Clock::time_point opened;
    bool done = false;
    bool ok = false;
    std::condition_variable written;
  };

  void Write(Store& store);
  // The next batch to write, waiting for one; nullptr once closed and empty.
  std::shared_ptr<Batch> Take(std::unique_lock<std::mutex>& lock);

  const BatchOptions options_;
  Stats& stats_;
  const base::Context& ctx_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::shared_ptr<Batch> open_;              // being filled
  std::deque<std::shared_ptr<Batch>> full_;  // waiting for a writer
  std::size_t queued_ = 0;
  bool closing_ = false;
  bool hurry_ = false;
  bool refusing_ = false;  // a full queue has refused records since the last take
  bool failing_ = false;   // the last write failed: log the recovery
  std::vector<std::thread> threads_;
};

}  // namespace harrowlark::receiver
