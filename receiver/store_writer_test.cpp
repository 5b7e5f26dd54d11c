#include "receiver/store_writer.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace harrowlark::receiver {
namespace {

// A store that records each write and holds the first one until released,
// so that batches can pile up behind it.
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

  base::Result<void> Write(const base::Context& ctx, std::string_view lines) override {
    std::unique_lock lock(s_.mu);
    s_.writes.emplace_back(lines);
    s_.cv.notify_all();
    if (s_.writes.size() == 1 && s_.hold_first) {
      s_.cv.wait(lock, [&] { return s_.released || ctx.Canceled(); });
    }
    if (ctx.Canceled()) return base::Fail(base::Error::Canceled());
    if (s_.fail) return base::Fail("store answered 500 Internal Server Error");
    return {};
  }

 private:
  State& s_;
};

Batch Lines(std::initializer_list<std::string> lines, void* waiter) {
  Batch b;
  for (const auto& l : lines) b.lines += l + "\n";
  b.records = lines.size();
  b.waiting = {waiter};
  return b;
}

struct Fixture {
  FakeStore::State state;
  Stats stats;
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

TEST(StoreWriterTest, BatchesWaitingBehindAWriteGoOutTogether) {
  Fixture f;
  f.writer.Submit(Lines({"x v=1 1"}, &a));
  f.WaitForWrites(1);
  f.writer.Submit(Lines({"x v=2 2"}, &b));
  f.writer.Submit(Lines({"x v=3 3", "x v=4 4"}, &c));
  f.Release();
  const auto done = f.TakeDone(3);
  ASSERT_EQ(f.state.writes.size(), 2u);
  EXPECT_EQ(f.state.writes[1], "x v=2 2\nx v=3 3\nx v=4 4\n");
  for (const Batch& d : done) EXPECT_TRUE(d.stored);
  EXPECT_EQ(done[2].waiting, std::vector<void*>{&c});
  EXPECT_EQ(done[2].records, 2u);
}

TEST(StoreWriterTest, AFailedWriteMarksEveryBatchInItAndIsNotRepeated) {
  Fixture f;
  f.state.hold_first = false;
  f.state.fail = true;
  f.writer.Submit(Lines({"x v=1 1"}, &a));
  const auto done = f.TakeDone(1);
  EXPECT_FALSE(done[0].stored);
  f.writer.Close();
  EXPECT_EQ(f.state.writes.size(), 1u);
  EXPECT_NE(f.stats.Prometheus(0).find("\nharrowlark_receiver_store_errors_total 1\n"),
            std::string::npos);
}

TEST(StoreWriterTest, CloseWritesWhatIsQueuedAndCancellingCutsAWriteShort) {
  Fixture f;
  f.writer.Submit(Lines({"x v=1 1"}, &a));
  f.WaitForWrites(1);
  f.writer.Submit(Lines({"x v=2 2"}, &b));
  f.ctx.Cancel();  // the held write ends at once, as a failure
  {
    const std::lock_guard lock(f.state.mu);
    f.state.cv.notify_all();
  }
  f.writer.Close();
  const auto done = f.TakeDone(2);
  EXPECT_FALSE(done[0].stored);
  EXPECT_FALSE(done[1].stored);
  EXPECT_EQ(f.state.writes.size(), 2u);  // the queued batch was still tried
}

}  // namespace
}  // namespace harrowlark::receiver
