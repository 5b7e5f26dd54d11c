#include "receiver/store/writer.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harrowlark::receiver {
namespace {

using ::testing::HasSubstr;

// A store that records each write as its records' lines and holds the
// first one until released, so that batches can pile up behind it. It
// refuses (400) any write that holds a record of a node named "bad".
class FakeStore final : public Store {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> writes;
    bool hold_first = true;
    bool released = false;
    bool fail = false;
  };
  explicit FakeStore(State& s) : s_(s) {}

  base::Result<void> Write(const base::Context& ctx, const Points& points) override {
    std::string lines;
    bool refuse = false;
    for (const payload::Record* r : points.records) {
      lines += payload::ToLine(*r) + "\n";
      refuse = refuse || r->node == "bad";
    }
    std::unique_lock lock(s_.mu);
    s_.writes.push_back(lines);
    s_.cv.notify_all();
    if (s_.writes.size() == 1 && s_.hold_first) {
      s_.cv.wait(lock, [&] { return s_.released || ctx.Canceled(); });
    }
    if (ctx.Canceled()) return base::Fail(base::Error::Canceled());
    if (s_.fail) return base::Fail(base::Error::HttpStatus(500, "store answered 500"));
    if (refuse) return base::Fail(base::Error::HttpStatus(400, "store answered 400 Bad Request"));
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
  FakeStore::State state;
  StoreStats stats;
  base::Context ctx = std::move(*base::Context::New());
  std::mutex mu;
  std::condition_variable woken;
  int wakes = 0;
  StoreWriter writer{std::make_unique<FakeStore>(state), ctx, stats, [this] {
                       const std::lock_guard lock(mu);
                       ++wakes;
                       woken.notify_all();
                     }};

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
  // The first round of 8 records: refused, its halves of 4 (one refused),
  // the quarters of 2 (one refused) and the two single records. Then the
  // second record of n1 at 1.
  ASSERT_EQ(f.state.writes.size(), 8u) << ::testing::PrintToString(f.state.writes);
  EXPECT_EQ(f.state.writes[4], Line("bad", 1));
  EXPECT_EQ(f.state.writes[7], Line("n1", 1));
  EXPECT_THAT(Shown(f.stats), HasSubstr("\nharrowlark_receiver_batches_total 4\n"));
}

// The splitting stops when its writes run out: the records left undecided
// are answered 503.
TEST(StoreWriterTest, TheSplittingIsBounded) {
  Fixture f;
  f.state.hold_first = false;
  Batch all_bad;
  for (int i = 0; i < 100; ++i) {
    all_bad.records.push_back({.node = "bad", .ts = i});
    all_bad.waiting.push_back(&a);
  }
  f.writer.Submit(std::move(all_bad));
  const auto done = f.TakeDone(1);
  EXPECT_EQ(f.state.writes.size(), 1u + kMaxSplitWrites);
  EXPECT_THAT(done[0].outcomes, ::testing::Contains(kRefused));
  EXPECT_THAT(done[0].outcomes, ::testing::Contains(kFailed));
  EXPECT_THAT(done[0].outcomes, ::testing::Not(::testing::Contains(kStored)));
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

}  // namespace
}  // namespace harrowlark::receiver
