#include "receiver/store/writer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace harrowlark::receiver {
namespace {

using ::testing::HasSubstr;

// A store that records each write as its records' lines and holds the
// first one until released, so that batches can pile up behind it. It
// refuses (400) any write that holds a record of a node whose name begins
// with "bad", and, as Prometheus does, with refuse_older any write that
// holds a record older than one it took of the same node.
class FakeStore final : public Store {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> writes;
    std::vector<std::string> taken;  // the writes it acknowledged
    bool hold_first = true;
    bool released = false;
    bool fail = false;
    int fail_next = 0;  // the next this many writes fail
    bool refuse_older = false;
    bool refuse_together = false;  // any write of more than one record
    std::map<std::string, std::int64_t> newest;
  };
  explicit FakeStore(State& s) : s_(s) {}

  base::Result<void> Write(const base::Context& ctx, const Points& points) override {
    std::string lines;
    std::unique_lock lock(s_.mu);
    bool refuse = s_.refuse_together && points.records.size() > 1;
    for (const payload::Record* r : points.records) {
      lines += payload::ToLine(*r) + "\n";
      refuse = refuse || r->node.starts_with("bad");
      const auto it = s_.newest.find(r->node);
      refuse = refuse || (s_.refuse_older && it != s_.newest.end() && r->ts < it->second);
    }
    s_.writes.push_back(lines);
    s_.cv.notify_all();
    if (s_.writes.size() == 1 && s_.hold_first) {
      s_.cv.wait(lock, [&] { return s_.released || ctx.Canceled(); });
    }
    if (ctx.Canceled()) return base::Fail(base::Error::Canceled());
    if (s_.fail || (s_.fail_next > 0 && s_.fail_next-- > 0)) {
      return base::Fail(base::Error::HttpStatus(500, "store answered 500"));
    }
    if (refuse) return base::Fail(base::Error::HttpStatus(400, "store answered 400 Bad Request"));
    s_.taken.push_back(lines);
    for (const payload::Record* r : points.records) {
      s_.newest[r->node] = std::max(s_.newest[r->node], r->ts);
    }
    return {};
  }
  bool TakesTwoRecordsAtOneSecond() const override { return false; }

 private:
  State& s_;
};

// A batch of records "node ts", one request waiting on each.
Batch Records(std::initializer_list<std::pair<std::string, std::int64_t>> records, void* waiter) {
  Batch b;
  for (const auto& [node, ts] : records) {
    b.records.push_back({.node = node, .ts = ts});
    b.waiting.push_back(waiter);
  }
  return b;
}

std::string Shown(const StoreStats& stats) {
  std::string out = "\n";
  stats.AppendPrometheus(out);
  return out;
}

std::string Line(std::string_view node, std::int64_t ts) {
  return payload::ToLine({.node = std::string(node), .ts = ts}) + "\n";
}

struct Fixture {
  explicit Fixture(WriterSettings settings = {}, bool hold_first = true)
      : writer(
            std::make_unique<FakeStore>(state), ctx, stats,
            [this] {
              const std::lock_guard lock(mu);
              ++wakes;
              woken.notify_all();
            },
            settings) {
    state.hold_first = hold_first;
  }

  FakeStore::State state;
  StoreStats stats;
  base::Context ctx = std::move(*base::Context::New());
  std::mutex mu;
  std::condition_variable woken;
  int wakes = 0;
  StoreWriter writer;

  // Waits for the writer to hand back n batches in all.
  std::vector<Batch> TakeDone(std::size_t n) {
    std::vector<Batch> done;
    std::unique_lock lock(mu);
    while (done.size() < n) {
      lock.unlock();
      for (Batch& b : writer.TakeDone()) done.push_back(std::move(b));
      lock.lock();
      if (done.size() < n) woken.wait_for(lock, std::chrono::milliseconds(50));
    }
    return done;
  }
  void WaitForWrites(std::size_t n) {
    std::unique_lock lock(state.mu);
    state.cv.wait(lock, [&] { return state.writes.size() >= n; });
  }
  void Release() {
    const std::lock_guard lock(state.mu);
    state.released = true;
    state.cv.notify_all();
  }
};

int a, b, c;  // stand-ins for the requests waiting

using enum Outcome;

TEST(StoreWriterTest, BatchesWaitingBehindAWriteGoOutTogether) {
  Fixture f;
  f.writer.Submit(Records({{"x", 1}}, &a));
  f.WaitForWrites(1);
  f.writer.Submit(Records({{"x", 2}}, &b));
  f.writer.Submit(Records({{"x", 3}, {"y", 3}}, &c));
  f.Release();
  const auto done = f.TakeDone(3);
  ASSERT_EQ(f.state.writes.size(), 2u);
  EXPECT_EQ(f.state.writes[1], Line("x", 2) + Line("x", 3) + Line("y", 3));
  for (const Batch& d : done) EXPECT_THAT(d.outcomes, ::testing::Each(kStored));
  EXPECT_EQ(done[2].waiting, (std::vector<void*>{&c, &c}));
  EXPECT_TRUE(done[2].records.empty());  // released once written
}

// A refused write is split in halves down to the records the store refuses:
// those are answered as refused, every other one is stored. A record of a
// node and second already in the request waits for a write of its own.
TEST(StoreWriterTest, ARefusedWriteIsSplitDownToTheRefusedRecords) {
  Fixture f;
  f.state.hold_first = false;
  f.writer.Submit(Records({{"n1", 1},
                           {"n2", 1},
                           {"bad", 1},
                           {"n3", 1},
                           {"n1", 1},
                           {"n4", 1},
                           {"n5", 1},
                           {"n6", 1},
                           {"n7", 1}},
                          &a));
  const auto done = f.TakeDone(1);
  EXPECT_EQ(done[0].outcomes, (std::vector{kStored, kStored, kRefused, kStored, kStored, kStored,
                                           kStored, kStored, kStored}));
  EXPECT_EQ(done[0].refused, "store answered 400 Bad Request");
  // The first round of 8 records: refused; its first half (refused), whose
  // first quarter is stored, so the refusal is in the second quarter, which
  // is split without a write of its own: the single records; then the
  // second half. Then the second record of n1 at 1.
  ASSERT_EQ(f.state.writes.size(), 7u) << ::testing::PrintToString(f.state.writes);
  EXPECT_EQ(f.state.writes[3], Line("bad", 1));
  EXPECT_EQ(f.state.writes[5], Line("n4", 1) + Line("n5", 1) + Line("n6", 1) + Line("n7", 1));
  EXPECT_EQ(f.state.writes[6], Line("n1", 1));
  EXPECT_THAT(Shown(f.stats), HasSubstr("\nharrowlark_receiver_batches_total 4\n"));
  EXPECT_THAT(Shown(f.stats), HasSubstr("\nharrowlark_receiver_store_refused_writes_total 3\n"));
  EXPECT_THAT(Shown(f.stats), HasSubstr("\nharrowlark_receiver_store_refused_records_total 1\n"));
  EXPECT_THAT(Shown(f.stats), HasSubstr("\nharrowlark_receiver_store_errors_total 0\n"));
}

// n records of distinct nodes, those at the positions in bad named "bad...",
// one request waiting on each.
Batch ManyRecords(std::size_t n, const std::vector<std::size_t>& bad) {
  Batch out;
  for (std::size_t i = 0; i < n; ++i) {
    const bool refused = std::find(bad.begin(), bad.end(), i) != bad.end();
    out.records.push_back({.node = (refused ? "bad-" : "n-") + std::to_string(i), .ts = 1});
    out.waiting.push_back(&a);
  }
  return out;
}

// However many of a round's records the store refuses, it costs those
// records alone: every other one is stored, in one acknowledged write only,
// and no record is left undecided (503). A store that fails is written
// once.
TEST(StoreWriterTest, RefusalsCostOnlyTheRefusedRecords) {
  std::vector<std::size_t> every_25th, all;
  for (std::size_t i = 7; i < 1000; i += 25) every_25th.push_back(i);
  for (std::size_t i = 0; i < 300; ++i) all.push_back(i);
  const struct {
    std::string name;
    std::size_t n;
    std::vector<std::size_t> bad;
    bool fail = false;
    std::size_t max_writes;
  } cases[] = {
      // 375 writes: about 2 log2(1000/40) + 1 each.
      {"40 refused among 1000", 1000, every_25th, false, 400},
      {"all refused", 300, all, false, 2 * 300},
      {"one refused at each end", 1000, {0, 999}, false, 32},  // 29
      {"one refused alone", 1, {0}, false, 1},
      {"none refused", 1000, {}, false, 1},
      {"the store failing", 1000, {0, 500}, true, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f({}, /*hold_first=*/false);
    f.state.fail = tc.fail;
    f.writer.Submit(ManyRecords(tc.n, tc.bad));
    const auto done = f.TakeDone(1);
    ASSERT_EQ(done[0].outcomes.size(), tc.n);
    for (std::size_t i = 0; i < tc.n; ++i) {
      const bool bad = std::find(tc.bad.begin(), tc.bad.end(), i) != tc.bad.end();
      const Outcome want = tc.fail ? kFailed : bad ? kRefused : kStored;
      ASSERT_EQ(done[0].outcomes[i], want) << "record " << i;
    }
    EXPECT_LE(f.state.writes.size(), tc.max_writes);
    // Each stored record went in exactly one acknowledged write.
    std::map<std::string, int> taken;
    for (const std::string& w : f.state.taken) {
      for (std::size_t at = 0; at < w.size(); at = w.find('\n', at) + 1) {
        ++taken[w.substr(at, w.find('\n', at) - at)];
      }
    }
    EXPECT_EQ(taken.size(), tc.fail ? 0 : tc.n - tc.bad.size());
    for (const auto& [line, times] : taken) EXPECT_EQ(times, 1) << line;
    const std::string shown = Shown(f.stats);
    EXPECT_THAT(shown, HasSubstr("\nharrowlark_receiver_store_refused_records_total " +
                                 std::to_string(tc.fail ? 0 : tc.bad.size()) + "\n"));
    EXPECT_THAT(shown, HasSubstr("\nharrowlark_receiver_store_errors_total " +
                                 std::to_string(tc.fail ? 1 : 0) + "\n"));
  }
}

// A round's writes and time are bounded; the records undecided at the bound
// are answered 503 (kFailed), so that their agents send them again.
TEST(StoreWriterTest, TheSplittingIsBounded) {
  const struct {
    std::string name;
    WriterSettings settings;
    bool refuse_together;
    std::size_t writes;
  } cases[] = {
      // A store that refuses any two records together and each alone
      // finds no refused record to pay for more writes.
      {"writes", {}, true, 1 + static_cast<std::size_t>(SplitWritesPerRefusal(100))},
      // No time past the round's first write.
      {"time", {.round_time = std::chrono::milliseconds(0)}, false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(tc.settings, /*hold_first=*/false);
    f.state.refuse_together = tc.refuse_together;
    f.writer.Submit(ManyRecords(100, {42}));
    const auto done = f.TakeDone(1);
    EXPECT_EQ(f.state.writes.size(), tc.writes);
    EXPECT_THAT(done[0].outcomes, ::testing::Contains(kFailed));
    EXPECT_THAT(done[0].outcomes, ::testing::Not(::testing::Contains(kRefused)));
    EXPECT_THAT(Shown(f.stats), HasSubstr("\nharrowlark_receiver_store_errors_total 0\n"));
  }
}

// With a LastStored, a record older than the newest stored of its node is
// written while the store has not been seen to refuse such a record; once
// it has refused one alone, the next is answered 409 without a write.
// Another writer sharing the memory knows it too. A store that takes old
// records is written every one.
TEST(StoreWriterTest, ARecordOlderThanItsNodesStoredIsRefusedWithoutAWriteOnceLearnt) {
  for (const bool refuse_older : {true, false}) {
    SCOPED_TRACE(refuse_older ? "refuses older" : "takes older");
    LastStored memory;
    const WriterSettings settings{.last_stored = &memory};
    Fixture f(settings, /*hold_first=*/false);
    Fixture other(settings, /*hold_first=*/false);
    f.state.refuse_older = other.state.refuse_older = refuse_older;
    const Outcome old = refuse_older ? kRefused : kStored;
    f.writer.Submit(Records({{"x", 10}, {"y", 10}}, &a));
    EXPECT_THAT(f.TakeDone(1)[0].outcomes, ::testing::Each(kStored));
    // Learnt by splitting.
    f.writer.Submit(Records({{"x", 5}, {"y", 11}, {"z", 1}}, &a));
    EXPECT_EQ(f.TakeDone(1)[0].outcomes, (std::vector{old, kStored, kStored}));
    const std::size_t writes = f.state.writes.size();
    f.writer.Submit(Records({{"x", 6}, {"y", 12}}, &b));
    const auto done = f.TakeDone(1)[0];
    EXPECT_EQ(done.outcomes, (std::vector{old, kStored}));
    ASSERT_EQ(f.state.writes.size(), writes + 1);
    if (refuse_older) {
      EXPECT_EQ(f.state.writes.back(), Line("y", 12));
      EXPECT_THAT(done.refused, HasSubstr("older than the newest record of its node"));
    }
    // The other writer's store holds nothing of y, but the memory is shared.
    other.state.newest["y"] = 12;
    other.writer.Submit(Records({{"y", 3}, {"w", 1}}, &c));
    EXPECT_EQ(other.TakeDone(1)[0].outcomes, (std::vector{old, kStored}));
    EXPECT_EQ(other.state.writes.size(), 1u);
    EXPECT_THAT(Shown(f.stats), HasSubstr("\nharrowlark_receiver_store_refused_records_total " +
                                          std::to_string(refuse_older ? 2 : 0) + "\n"));
  }
}

// A store that fails (not a refusal) is neither split for nor written again.
TEST(StoreWriterTest, AFailedWriteMarksEveryBatchInItAndIsNotRepeated) {
  Fixture f;
  f.state.hold_first = false;
  f.state.fail = true;
  f.writer.Submit(Records({{"x", 1}, {"bad", 1}}, &a));
  const auto done = f.TakeDone(1);
  EXPECT_THAT(done[0].outcomes, ::testing::Each(kFailed));
  f.writer.Close();
  EXPECT_EQ(f.state.writes.size(), 1u);
  EXPECT_NE(Shown(f.stats).find("\nharrowlark_receiver_store_errors_total 1\n"), std::string::npos);
}

TEST(StoreWriterTest, CloseWritesWhatIsQueuedAndCancellingCutsAWriteShort) {
  Fixture f;
  f.writer.Submit(Records({{"x", 1}}, &a));
  f.WaitForWrites(1);
  f.writer.Submit(Records({{"x", 2}}, &b));
  f.ctx.Cancel();  // the held write ends at once, as a failure
  {
    const std::lock_guard lock(f.state.mu);
    f.state.cv.notify_all();
  }
  f.writer.Close();
  const auto done = f.TakeDone(2);
  EXPECT_THAT(done[0].outcomes, ::testing::Each(kFailed));
  EXPECT_THAT(done[1].outcomes, ::testing::Each(kFailed));
  EXPECT_EQ(f.state.writes.size(), 2u);  // the queued batch was still tried
}

// With a spool, what the store fails is held and answered as taken, a
// refusal stays a refusal, and behind a backlog the store is not asked.
TEST(StoreWriterTest, WithASpoolFailedRecordsAreHeldAndTheBacklogGoesFirst) {
  testing::TempDir dir;
  auto spool = Spool::Open({.dir = dir.path(), .keep_free = 0});
  ASSERT_TRUE(spool) << spool.error().Text();
  Holder holder(**spool);
  Fixture f(WriterSettings{.holder = &holder}, /*hold_first=*/false);
  f.state.fail = true;
  f.writer.Submit(Records({{"x", 1}, {"y", 1}}, &a));
  auto done = f.TakeDone(1);
  EXPECT_THAT(done[0].outcomes, ::testing::Each(kHeld));
  EXPECT_EQ((*spool)->waiting(), 2U);

  f.state.fail = false;
  const std::size_t writes = f.state.writes.size();
  f.writer.Submit(Records({{"x", 2}, {"bad", 2}}, &b));
  done = f.TakeDone(1);
  EXPECT_THAT(done[0].outcomes, ::testing::Each(kHeld));  // the store decides when drained
  EXPECT_EQ(f.state.writes.size(), writes);
  EXPECT_EQ((*spool)->waiting(), 4U);
}

// An Env whose fdatasync waits while the gate is closed: a hold under way,
// for as long as a test likes.
class SyncGate final : public Env {
 public:
  int Fdatasync(int fd) override {
    {
      std::unique_lock lock(mu_);
      if (closed_) {
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !closed_; });
      }
    }
    return Env::Fdatasync(fd);
  }
  void Close() {
    const std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    const std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void AwaitSync() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool waiting_ = false;
};

// Two loops' writers, the store failing the first one's write: while that
// one's records are being held (its sync under way), the other's records
// go behind them, not past them to the store that works again.
TEST(StoreWriterTest, NoRecordPassesAHoldUnderWay) {
  testing::TempDir dir;
  SyncGate gate;
  auto spool = Spool::Open({.dir = dir.path(), .keep_free = 0}, gate);
  ASSERT_TRUE(spool) << spool.error().Text();
  Holder holder(**spool);
  Fixture first(WriterSettings{.holder = &holder}, /*hold_first=*/false);
  Fixture second(WriterSettings{.holder = &holder}, /*hold_first=*/false);
  first.state.fail_next = 1;
  gate.Close();
  first.writer.Submit(Records({{"x", 1}}, &a));
  gate.AwaitSync();
  second.writer.Submit(Records({{"y", 2}}, &b));
  {
    // Time for the second writer to pass, were there a gap.
    std::unique_lock lock(second.state.mu);
    second.state.cv.wait_for(lock, std::chrono::milliseconds(300),
                             [&] { return !second.state.writes.empty(); });
  }
  gate.Open();
  EXPECT_THAT(first.TakeDone(1)[0].outcomes, ::testing::Each(kHeld));
  EXPECT_THAT(second.TakeDone(1)[0].outcomes, ::testing::Each(kHeld));
  EXPECT_TRUE(second.state.writes.empty());
  EXPECT_EQ((*spool)->waiting(), 2U);
}

}  // namespace
}  // namespace harrowlark::receiver
