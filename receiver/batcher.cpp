#include "receiver/batcher.h"

#include <utility>

#include "internal/base/log.h"

namespace harrowlark::receiver {

Batcher::Batcher(const BatchOptions& options,
                 const std::function<std::unique_ptr<Store>()>& make_store, Stats& stats,
                 const base::Context& ctx)
    : options_(options), stats_(stats), ctx_(ctx) {
  for (int i = 0; i < options_.writers; ++i) {
    threads_.emplace_back([this, store = make_store()] { Write(*store); });
  }
}

Batcher::~Batcher() { Close(); }

int Batcher::Submit(std::string_view line) {
  std::unique_lock lock(mu_);
  if (closing_) return 503;
  if (queued_ >= options_.max_queued) {
    // One line per spell of refusals, not one per record.
    const bool first = !refusing_;
    refusing_ = true;
    lock.unlock();
    if (first) {
      base::Log().Print("harrowlark-receiver: " + std::to_string(options_.max_queued) +
                        " records wait for the store, answering 429 until there is room");
    }
    return 429;
  }
  if (open_ == nullptr) {
    open_ = std::make_shared<Batch>();
    open_->opened = Clock::now();
    work_.notify_one();  // a writer starts the clock
  }
  const std::shared_ptr<Batch> batch = open_;
  batch->lines.append(line);
  batch->lines += '\n';
  ++batch->records;
  ++queued_;
  if (batch->records >= options_.max_records) {
    full_.push_back(std::move(open_));
    open_ = nullptr;
    work_.notify_one();
  }
  batch->written.wait(lock, [&] { return batch->done; });
  return batch->ok ? 200 : 503;
}

std::shared_ptr<Batcher::Batch> Batcher::Take(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!full_.empty()) {
      auto batch = std::move(full_.front());
      full_.pop_front();
      return batch;
    }
    if (open_ != nullptr &&
        (closing_ || hurry_ || Clock::now() >= open_->opened + options_.max_delay)) {
      return std::exchange(open_, nullptr);
    }
    if (closing_) return nullptr;
    if (open_ != nullptr) {
      work_.wait_until(lock, open_->opened + options_.max_delay);
    } else {
      work_.wait(lock);
    }
  }
}

void Batcher::Write(Store& store) {
  std::unique_lock lock(mu_);
  while (auto batch = Take(lock)) {
    queued_ -= batch->records;
    refusing_ = false;
    lock.unlock();
    const auto start = Clock::now();
    const base::Result<void> written = store.Write(ctx_, batch->lines);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stats_.BatchWritten(written.has_value(), seconds);
    lock.lock();
    if (!written && !failing_) {
      base::Log().Print("harrowlark-receiver: store write failed, " +
                        std::to_string(batch->records) +
                        " records answered 503: " + written.error().Text());
    } else if (written && failing_) {
      base::Log().Print("harrowlark-receiver: store writes work again");
    }
    failing_ = !written;
    batch->ok = written.has_value();
    batch->done = true;
    batch->written.notify_all();
  }
}

void Batcher::Hurry() {
  {
    const std::lock_guard lock(mu_);
    hurry_ = true;
  }
  work_.notify_all();
}

void Batcher::Close() {
  {
    const std::lock_guard lock(mu_);
    if (closing_) return;  // closed already, or closing on another thread
    closing_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::size_t Batcher::queued() const {
  const std::lock_guard lock(mu_);
  return queued_;
}

}  // namespace harrowlark::receiver
