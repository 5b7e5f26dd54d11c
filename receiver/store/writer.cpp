#include "receiver/store/writer.h"

#include <chrono>
#include <unordered_set>

#include "internal/base/log.h"

namespace harrowlark::receiver {

StoreWriter::StoreWriter(std::unique_ptr<Store> store, const base::Context& ctx, StoreStats& stats,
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

    std::vector<const payload::Record*> records;
    std::vector<Outcome*> outcomes;
    for (Batch& b : batches) {
      b.outcomes.assign(b.records.size(), Outcome::kFailed);
      for (std::size_t i = 0; i < b.records.size(); ++i) {
        records.push_back(&b.records[i]);
        outcomes.push_back(&b.outcomes[i]);
      }
    }
    failure_.reset();
    int budget = kMaxSplitWrites;
    std::string refused;
    const bool one_per_second = !store_->TakesTwoRecordsAtOneSecond();
    for (auto [recs, outs] = std::pair{std::span(records), std::span(outcomes)}; !recs.empty();) {
      const std::size_t n = one_per_second ? FirstRound(recs, outs) : recs.size();
      WriteSplitting(recs.first(n), outs.first(n), budget, refused);
      recs = recs.subspan(n);
      outs = outs.subspan(n);
      if (!recs.empty() && --budget < 0) break;  // the rest stay kFailed
    }
    Report(outcomes, refused);

    lock.lock();
    for (Batch& b : batches) {
      if (!refused.empty()) b.refused = refused;
      b.records.clear();
      b.records.shrink_to_fit();
      done_.push_back(std::move(b));
    }
    lock.unlock();
    wake_();
    lock.lock();
  }
}

std::size_t StoreWriter::FirstRound(std::span<const payload::Record*> records,
                                    std::span<Outcome*> outcomes) {
  if (records.size() < 2) return records.size();
  struct Key {
    std::string_view node;
    std::int64_t ts;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.node) ^ static_cast<std::size_t>(k.ts);
    }
  };
  std::unordered_set<Key, Hash> seen;
  seen.reserve(records.size());
  // Records already in the round stay in front; a second record of a node
  // and second goes behind, in its order, for a later round.
  std::size_t front = 0;
  std::vector<std::pair<const payload::Record*, Outcome*>> later;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (seen.insert({records[i]->node, records[i]->ts}).second) {
      records[front] = records[i];
      outcomes[front] = outcomes[i];
      ++front;
    } else {
      later.emplace_back(records[i], outcomes[i]);
    }
  }
  for (std::size_t i = 0; i < later.size(); ++i) {
    records[front + i] = later[i].first;
    outcomes[front + i] = later[i].second;
  }
  return front;
}

void StoreWriter::WriteSplitting(std::span<const payload::Record*> records,
                                 std::span<Outcome*> outcomes, int& budget, std::string& refused) {
  Outcome outcome = Outcome::kFailed;
  if (!failure_) {
    const base::Result<void> written = WriteOnce(records);
    const auto status = written ? std::nullopt : base::FindHttpStatus(written.error());
    if (written) {
      outcome = Outcome::kStored;
    } else if (status != 400 && status != 409) {
      failure_ = written.error();  // the store fails: nothing more is tried
    } else if (records.size() == 1) {
      outcome = Outcome::kRefused;
      refused = written.error().Text();
    } else if (budget >= 2) {
      budget -= 2;
      const std::size_t half = records.size() / 2;
      WriteSplitting(records.first(half), outcomes.first(half), budget, refused);
      WriteSplitting(records.subspan(half), outcomes.subspan(half), budget, refused);
      return;
    }
  }
  for (Outcome* o : outcomes) *o = outcome;
}

base::Result<void> StoreWriter::WriteOnce(std::span<const payload::Record*> records) {
  const auto start = std::chrono::steady_clock::now();
  const base::Result<void> written = store_->Write(ctx_, {.records = records});
  stats_.BatchWritten(
      written.has_value(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return written;
}

void StoreWriter::Report(const std::vector<Outcome*>& outcomes, const std::string& refused) {
  std::size_t failed = 0, refusals = 0;
  for (const Outcome* o : outcomes) {
    failed += *o == Outcome::kFailed;
    refusals += *o == Outcome::kRefused;
  }
  const bool was_failing = stats_.SetStoreFailing(failure_.has_value());
  if (failure_ && !was_failing) {
    base::Log().Print("harrowlark-receiver: store write failed, " + std::to_string(failed) +
                      " records answered 503: " + failure_->Text());
  } else if (!failure_ && was_failing) {
    base::Log().Print("harrowlark-receiver: store writes work again");
  }
  // An agent can have the store refuse its records as often as it posts:
  // one line now and then says so.
  const auto now = std::chrono::steady_clock::now();
  if (refusals > 0 && now - refusal_logged_ >= std::chrono::seconds(10)) {
    refusal_logged_ = now;
    base::Log().Print("harrowlark-receiver: the store refused " + std::to_string(refusals) +
                      " records, answered 409 (shown at most every 10 s): " + refused);
  }
}

}  // namespace harrowlark::receiver
