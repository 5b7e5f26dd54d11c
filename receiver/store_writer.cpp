#include "receiver/store_writer.h"

#include <chrono>

#include "internal/base/log.h"

namespace harrowlark::receiver {

StoreWriter::StoreWriter(std::unique_ptr<Store> store, const base::Context& ctx, Stats& stats,
                         std::function<void()> wake)
    : store_(std::move(store)), ctx_(ctx), stats_(stats), wake_(std::move(wake)) {
  thread_ = std::thread([this] { Run(); });
}

StoreWriter::~StoreWriter() { Close(); }

void StoreWriter::Submit(Batch batch) {
  {
    const std::lock_guard lock(mu_);
    queued_.push_back(std::move(batch));
  }
  work_.notify_one();
}

std::vector<Batch> StoreWriter::TakeDone() {
  const std::lock_guard lock(mu_);
  return std::exchange(done_, {});
}

void StoreWriter::Close() {
  {
    const std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StoreWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return closing_ || !queued_.empty(); });
    if (queued_.empty()) return;  // closing, and nothing left
    // Everything that waits goes in one request: the busier the store, the
    // larger the writes.
    std::vector<Batch> batches;
    while (!queued_.empty()) {
      batches.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    lock.unlock();

    std::string joined;
    std::size_t records = 0;
    const std::string* lines = &batches.front().lines;
    if (batches.size() > 1) {
      for (const Batch& b : batches) joined += b.lines;
      lines = &joined;
    }
    for (const Batch& b : batches) records += b.records;
    const auto start = std::chrono::steady_clock::now();
    const base::Result<void> written = store_->Write(ctx_, *lines);
    stats_.BatchWritten(
        written.has_value(),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const bool was_failing = stats_.SetStoreFailing(!written);
    if (!written && !was_failing) {
      base::Log().Print("harrowlark-receiver: store write failed, " + std::to_string(records) +
                        " records answered 503: " + written.error().Text());
    } else if (written && was_failing) {
      base::Log().Print("harrowlark-receiver: store writes work again");
    }

    lock.lock();
    for (Batch& b : batches) {
      b.stored = written.has_value();
      b.lines.clear();
      b.lines.shrink_to_fit();
      done_.push_back(std::move(b));
    }
    lock.unlock();
    wake_();
    lock.lock();
  }
}

}  // namespace harrowlark::receiver
