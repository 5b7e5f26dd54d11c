#include "receiver/store/writer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <unordered_set>

#include "internal/base/log.h"

namespace harrowlark::receiver {

int SplitWritesPerRefusal(std::size_t n) { return 2 * static_cast<int>(std::bit_width(n)); }

RoundWriter::RoundWriter(Store& store, const base::Context& ctx, StoreStats& stats,
                         WriterSettings settings)
    : store_(store), ctx_(ctx), stats_(stats), settings_(settings) {}

StoreWriter::StoreWriter(std::unique_ptr<Store> store, const base::Context& ctx, StoreStats& stats,
                         std::function<void()> wake, WriterSettings settings)
    : store_(std::move(store)),
      stats_(stats),
      wake_(std::move(wake)),
      holder_(settings.holder),
      round_(*store_, ctx, stats, settings) {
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
    std::string refused, failed;
    // Checked and held in one step: between another writer's hold and its
    // sync, nothing goes past it to the store.
    const bool behind = holder_ != nullptr && Hold(records, outcomes, failed, /*if_backlog=*/true);
    if (!behind) {
      refused = round_.Write(records, outcomes);
      if (holder_ != nullptr) {
        // What the store failed, or the round left undecided, waits in the
        // spool; its order among them kept.
        std::size_t n = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
          if (*outcomes[i] != Outcome::kFailed) continue;
          records[n] = records[i];
          outcomes[n] = outcomes[i];
          ++n;
        }
        Hold(std::span(records).first(n), std::span(outcomes).first(n), failed);
        records.clear();  // reordered: no longer the round's
        outcomes.clear();
        for (Batch& b : batches) {
          for (Outcome& o : b.outcomes) outcomes.push_back(&o);
        }
      }
    }
    Report(outcomes, refused, !behind);

    lock.lock();
    for (Batch& b : batches) {
      if (!refused.empty()) b.refused = refused;
      if (!failed.empty()) b.failed = failed;
      b.records.clear();
      b.records.shrink_to_fit();
      done_.push_back(std::move(b));
    }
    lock.unlock();
    wake_();
    lock.lock();
  }
}

std::size_t RoundWriter::FirstRound(std::span<const payload::Record*> records,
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

bool RoundWriter::Round::TakeWrite() {
  // The first write of a round always goes: it is the one the records came
  // for.
  if (!started) {
    started = true;
  } else if (writes_left <= 0 || std::chrono::steady_clock::now() >= deadline) {
    return false;
  }
  --writes_left;
  return true;
}

bool StoreWriter::Hold(std::span<const payload::Record*> records, std::span<Outcome*> outcomes,
                       std::string& failed, bool if_backlog) {
  if (records.empty()) return false;
  const Points points{.records = records};
  base::Result<bool> held = true;
  if (if_backlog) {
    held = holder_->HoldBehindBacklog(points);
  } else if (auto r = holder_->Hold(points); !r) {
    held = base::Fail(std::move(r.error()));
  }
  if (!held) {
    failed = held.error().Text();
    return true;
  }
  if (*held) {
    for (Outcome* o : outcomes) *o = Outcome::kHeld;
  }
  return *held;
}

std::string RoundWriter::Write(std::span<const payload::Record*> records,
                               std::span<Outcome*> outcomes) {
  const auto start = std::chrono::steady_clock::now();
  failure_.reset();
  // Records the store is known to refuse are answered without a write; the
  // other old ones are written, and what becomes of them is learnt.
  std::vector<char> older;
  const bool refuses_older =
      settings_.last_stored != nullptr && settings_.last_stored->Older(records, older, start);
  std::vector<Outcome*> written_older;
  std::size_t n = 0;  // records[0, n) are written, in their order
  bool known_refused = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!older.empty() && older[i]) {
      if (refuses_older) {
        *outcomes[i] = Outcome::kRefused;
        known_refused = true;
        continue;
      }
      written_older.push_back(outcomes[i]);
    }
    std::swap(records[n], records[i]);  // the refused ones go behind, still counted
    std::swap(outcomes[n], outcomes[i]);
    ++n;
  }

  Round round{.writes_left = 1 + SplitWritesPerRefusal(n),
              .per_refusal = SplitWritesPerRefusal(n),
              .deadline = start + settings_.round_time};
  const bool one_per_second = !store_.TakesTwoRecordsAtOneSecond();
  for (auto [recs, outs] = std::pair{records.first(n), outcomes.first(n)}; !recs.empty();) {
    const std::size_t first = one_per_second ? FirstRound(recs, outs) : recs.size();
    WriteSplitting(recs.first(first), outs.first(first), round, /*refused_whole=*/false);
    recs = recs.subspan(first);
    outs = outs.subspan(first);
  }

  if (settings_.last_stored != nullptr) {
    std::vector<const payload::Record*> stored;
    for (std::size_t i = 0; i < n; ++i) {
      if (*outcomes[i] == Outcome::kStored) stored.push_back(records[i]);
    }
    const auto was = [&](Outcome o) {
      return std::any_of(written_older.begin(), written_older.end(),
                         [o](const Outcome* w) { return *w == o; });
    };
    settings_.last_stored->Learn(stored, was(Outcome::kRefused), was(Outcome::kStored), start);
  }
  if (round.refused.empty() && known_refused) {
    round.refused = "older than the newest record of its node the store took, which it refuses";
  }
  return std::move(round.refused);
}

bool RoundWriter::WriteSplitting(std::span<const payload::Record*> records,
                                 std::span<Outcome*> outcomes, Round& round, bool refused_whole) {
  if (failure_) return false;
  if (!refused_whole || records.size() == 1) {
    if (!round.TakeWrite()) return false;  // undecided: answered 503
    const base::Result<void> written = WriteOnce(records);
    if (written) {
      for (Outcome* o : outcomes) *o = Outcome::kStored;
      return true;
    }
    if (!IsRefusal(written.error())) {
      failure_ = written.error();  // the store fails: nothing more is tried
      return false;
    }
    round.refused = written.error().Text();
    if (records.size() == 1) {
      *outcomes[0] = Outcome::kRefused;
      round.writes_left += round.per_refusal;
      return false;
    }
  }
  const std::size_t half = records.size() / 2;
  const bool first_stored =
      WriteSplitting(records.first(half), outcomes.first(half), round, /*refused_whole=*/false);
  // The first half stored, what the store refused is in the second.
  WriteSplitting(records.subspan(half), outcomes.subspan(half), round, first_stored);
  return false;
}

base::Result<void> RoundWriter::WriteOnce(std::span<const payload::Record*> records) {
  const auto start = std::chrono::steady_clock::now();
  const base::Result<void> written = store_.Write(ctx_, {.records = records});
  stats_.BatchWritten(
      written                      ? StoreStats::Written::kStored
      : IsRefusal(written.error()) ? StoreStats::Written::kRefused
                                   : StoreStats::Written::kFailed,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return written;
}

void StoreWriter::Report(std::span<Outcome* const> outcomes, const std::string& refused,
                         bool asked_store) {
  std::size_t failed = 0, refusals = 0, held = 0;
  for (const Outcome* o : outcomes) {
    failed += *o == Outcome::kFailed;
    refusals += *o == Outcome::kRefused;
    held += *o == Outcome::kHeld;
  }
  stats_.RecordsRefused(refusals);
  // Behind a backlog the store is not asked, and the spool's drain tells
  // of it.
  if (!asked_store) return;
  const std::optional<base::Error>& failure = round_.failure();
  const bool was_failing = stats_.SetStoreFailing(failure.has_value());
  if (failure && !was_failing) {
    base::Log().Print("harrowlark-receiver: store write failed, " +
                      (holder_ != nullptr ? std::to_string(held) + " records held in the spool, "
                                          : std::string()) +
                      std::to_string(failed) + " records answered 503: " + failure->Text());
  } else if (!failure && was_failing) {
    base::Log().Print("harrowlark-receiver: store writes work again");
  }
  // An agent can have the store refuse its records as often as it posts:
  // one line now and then counts them. Records left undecided by the
  // round's bounds are no store failure, but their agents hear 503 too
  // (without a spool to hold them).
  refusals_unlogged_ += refusals;
  if (!failure && holder_ == nullptr) undecided_unlogged_ += failed;
  const auto now = std::chrono::steady_clock::now();
  if ((refusals_unlogged_ > 0 || undecided_unlogged_ > 0) &&
      now - refusal_logged_ >= std::chrono::seconds(10)) {
    refusal_logged_ = now;
    std::string line = "harrowlark-receiver: ";
    if (refusals_unlogged_ > 0) {
      line += "the store refused " + std::to_string(refusals_unlogged_) + " records, answered 409";
    }
    if (undecided_unlogged_ > 0) {
      line += std::string(refusals_unlogged_ > 0 ? "; " : "") +
              std::to_string(undecided_unlogged_) +
              " records left undecided when a round's writes or time ran out, answered 503";
    }
    base::Log().Print(line + " (shown at most every 10 s): " + refused);
    refusals_unlogged_ = undecided_unlogged_ = 0;
  }
}

}  // namespace harrowlark::receiver
