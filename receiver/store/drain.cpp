#include "receiver/store/drain.h"

#include <algorithm>

#include "internal/base/log.h"

namespace harrowlark::receiver {
namespace {

// Entries one drain write carries at most.
constexpr std::size_t kMostChunk = 1000;

void Print(const std::string& line) { base::Log().Print("harrowlark-receiver: spool: " + line); }

base::Duration Millis(std::chrono::milliseconds d) {
  return base::Duration::Milliseconds(d.count());
}

}  // namespace

base::Result<std::unique_ptr<Drain>> Drain::Start(Spool& spool, std::unique_ptr<Store> store,
                                                  StoreStats& stats, DrainSettings settings) {
  auto ctx = base::Context::New();
  if (!ctx) return base::Fail(base::Error::Wrap("spool drain", ctx.error()));
  std::unique_ptr<Drain> drain(
      new Drain(spool, std::move(store), stats, std::move(settings), std::move(*ctx)));
  drain->thread_ = std::thread([d = drain.get()] { d->Run(); });
  return drain;
}

Drain::Drain(Spool& spool, std::unique_ptr<Store> store, StoreStats& stats, DrainSettings settings,
             base::Context ctx)
    : spool_(spool),
      store_(std::move(store)),
      stats_(stats),
      settings_(std::move(settings)),
      ctx_(std::move(ctx)),
      chunk_(1),
      cap_(kMostChunk),
      save_retry_(settings_.save_retry) {}

Drain::~Drain() {
  ctx_.Cancel();
  spool_.Interrupt();
  if (thread_.joinable()) thread_.join();
}

void Drain::Refill(bool failing) {
  const double rate = std::max(settings_.rate, 1.0);
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  const std::uint64_t appended = spool_.appended();
  const double inflow = failing ? 0 : static_cast<double>(appended - appended_seen_);
  appended_seen_ = appended;
  // The rate's part saves up at most a second's worth (one chunk may go at
  // once); what was held meanwhile goes on top, so the backlog never grows
  // for want of pace, and is spent or lost by the next call.
  budget_ = std::min(budget_ + rate * seconds + inflow, rate + 1 + inflow);
}

Drain::Written Drain::WriteEntries(RoundWriter& round, std::vector<SpoolEntry>& entries) {
  Written w;
  while (w.decided < entries.size()) {
    // A run of entries of one kind goes in one write; records through the
    // round writer, which finds the ones the store refuses.
    const SpoolEntry::Kind kind = entries[w.decided].kind;
    std::size_t end = w.decided;
    while (end < entries.size() && entries[end].kind == kind) ++end;
    std::uint64_t refused = 0;
    if (kind == SpoolEntry::Kind::kRecord) {
      std::vector<const payload::Record*> records;
      std::vector<Outcome> outcomes(end - w.decided, Outcome::kFailed);
      std::vector<Outcome*> outs;
      for (std::size_t i = w.decided; i < end; ++i) {
        records.push_back(&entries[i].record);
        outs.push_back(&outcomes[i - w.decided]);
      }
      const std::string why = round.Write(records, outs);
      std::uint64_t stored = 0;
      for (const Outcome o : outcomes) {
        stored += o == Outcome::kStored;
        refused += o == Outcome::kRefused;
      }
      if (stored + refused < outcomes.size()) {
        w.attempted = end - w.decided;
        if (round.failure()) {
          w.failed = *round.failure();
        } else {
          w.undecided = true;
        }
        return w;
      }
      if (refused > 0) {
        Print("the store refused " + std::to_string(refused) + " records, dropped: " + why);
      }
      drained_.fetch_add(stored, std::memory_order_relaxed);
    } else {
      std::vector<ExpectedPoint> expected;
      std::vector<RefusedPoint> refused_nodes;
      std::vector<InfoPoint> info;
      for (std::size_t i = w.decided; i < end; ++i) {
        if (kind == SpoolEntry::Kind::kExpected) {
          expected.push_back(std::move(entries[i].expected));
        } else if (kind == SpoolEntry::Kind::kInfo) {
          info.push_back(std::move(entries[i].info));
        } else {
          refused_nodes.push_back(std::move(entries[i].refused));
        }
      }
      const auto begun = std::chrono::steady_clock::now();
      const auto written =
          store_->Write(ctx_, {.expected = expected, .refused = refused_nodes, .info = info});
      if (!written && !IsRefusal(written.error())) {
        // Counted as a failed record write is: with the gateway's own points
        // at the backlog's head, the drain's every write during an outage is
        // one of these, and the outage would not show in the store's errors.
        stats_.BatchWritten(
            StoreStats::Written::kFailed,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
        w.attempted = end - w.decided;
        w.failed = written.error();
        return w;
      }
      if (!written) refused = end - w.decided;
    }
    dropped_refused_.fetch_add(refused, std::memory_order_relaxed);
    w.decided = end;
  }
  return w;
}

void Drain::Resize(std::size_t read, const Written& w) {
  if (w.failed || (w.undecided && w.decided == 0)) {
    // One entry always goes: it decides, or the store fails.
    chunk_ = std::max<std::size_t>(1, std::min(chunk_, w.attempted) / 2);
    if (w.failed && base::IsTimeout(*w.failed)) cap_ = chunk_;
    return;
  }
  if (w.undecided || read < chunk_) return;  // nothing learnt of a larger chunk
  chunk_ = chunk_ < cap_ ? std::min(2 * chunk_, cap_) : std::min(chunk_ + 1, kMostChunk);
}

void Drain::Idle() {
  // The backlog is gone: the next one starts small again, and what capped
  // the chunk was the store of this one.
  chunk_ = 1;
  cap_ = kMostChunk;
  const bool unsaved = spool_.Unsaved(settings_.cursor);
  const auto now = std::chrono::steady_clock::now();
  spool_.WaitToRead(settings_.cursor, ctx_, now + (unsaved ? save_retry_ : std::chrono::hours(1)));
  if (ctx_.Canceled() || !unsaved || spool_.Behind(settings_.cursor)) return;
  // A cursor that stays unsaved keeps the segments it passed on disk, and
  // a restart writes them again.
  if (auto saved = spool_.SaveAgain(settings_.cursor); !saved) {
    save_retry_ = std::min(2 * save_retry_, settings_.max_backoff);
    return;
  }
  save_retry_ = settings_.save_retry;
  if (saving_failed_) Print("the drain's position is saved again");
  saving_failed_ = false;
}

void Drain::Run() {
  RoundWriter round(*store_, ctx_, stats_, {.round_time = settings_.round_time});
  const double rate = std::max(settings_.rate, 1.0);
  auto backoff = settings_.backoff;
  bool failing = false;
  bool read_failing = false;
  appended_seen_ = spool_.appended();
  refilled_ = std::chrono::steady_clock::now();
  budget_ = rate + 1;
  while (!ctx_.Canceled()) {
    if (!spool_.Behind(settings_.cursor)) {
      Idle();
      continue;
    }
    Refill(failing);
    if (budget_ < 1) {
      // Until the rate allows one more, or more is held.
      const auto next = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>((1 - budget_) / rate));
      spool_.WaitForAppend(appended_seen_, ctx_, next);
      continue;
    }
    const std::uint64_t waited = spool_.waiting();
    const std::size_t most = std::min(chunk_, static_cast<std::size_t>(budget_));
    auto read = spool_.Read(settings_.cursor, most);
    if (!read) {
      if (!read_failing) Print("cannot read: " + read.error().Text());
      read_failing = true;
      if (!ctx_.Sleep(Millis(settings_.max_backoff))) return;
      continue;
    }
    if (read_failing) Print("reading again");
    read_failing = false;
    std::vector<SpoolEntry> entries;
    std::vector<std::size_t> index;  // each decoded entry's place in read->entries
    for (std::size_t i = 0; i < read->entries.size(); ++i) {
      if (auto e = DecodeEntry(read->entries[i])) {
        entries.push_back(std::move(*e));
        index.push_back(i);
      } else {
        dropped_unreadable_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    const Written w = WriteEntries(round, entries);
    // Through the last entry decided, or all that was read when all was;
    // on a stop too, so that what the store took before it is not written
    // again by the next start (a write the stop cut short decided nothing).
    std::optional<LogPosition> next;
    std::size_t moved = 0;
    if (w.decided == entries.size()) {
      moved = read->entries.size();
      next = read->next_from;
    } else if (w.decided > 0) {
      moved = index[w.decided - 1] + 1;
      next = read->next[index[w.decided - 1]];
    }
    if (next) {
      budget_ -= static_cast<double>(moved);
      auto done = spool_.Advance(settings_.cursor, *next, moved);
      if (!done && !saving_failed_) {
        Print("cannot save the drain's position: " + done.error().Text() +
              "; draining on, a restart before it is saved writes some records twice");
      } else if (done && saving_failed_) {
        Print("the drain's position is saved again");
      }
      saving_failed_ = !done;
      if (done) save_retry_ = settings_.save_retry;
    }
    if (ctx_.Canceled()) return;
    Resize(read->entries.size(), w);
    if (w.failed) {
      if (!failing) {
        Print("the store fails, " + std::to_string(spool_.waiting()) +
              " records wait: " + w.failed->Text());
      }
      failing = true;
      if (!ctx_.Sleep(Millis(backoff))) return;
      backoff = std::min(2 * backoff, settings_.max_backoff);
      continue;
    }
    if (failing) {
      Print("the store takes records again, draining " + std::to_string(waited) + " records");
    }
    failing = false;
    backoff = settings_.backoff;
  }
}

void Drain::AppendPrometheus(std::string& out) const {
  const auto load = [](const std::atomic<std::uint64_t>& a) {
    return std::to_string(a.load(std::memory_order_relaxed));
  };
  out +=
      "# HELP harrowlark_receiver_spool_drained_records_total Records written from the spool to "
      "the store and acknowledged.\n"
      "# TYPE harrowlark_receiver_spool_drained_records_total counter\n"
      "harrowlark_receiver_spool_drained_records_total " +
      load(drained_) +
      "\n# HELP harrowlark_receiver_spool_dropped_records_total Records dropped from the spool: "
      "refused by the store (400, 409) or unreadable.\n"
      "# TYPE harrowlark_receiver_spool_dropped_records_total counter\n"
      "harrowlark_receiver_spool_dropped_records_total{reason=\"refused\"} " +
      load(dropped_refused_) +
      "\nharrowlark_receiver_spool_dropped_records_total{reason=\"unreadable\"} " +
      load(dropped_unreadable_) + "\n";
}

}  // namespace harrowlark::receiver
