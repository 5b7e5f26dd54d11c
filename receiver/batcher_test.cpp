#include "receiver/batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace harrowlark::receiver {
namespace {

using namespace std::chrono_literals;

// A store that keeps what it was sent, fails when told to, and can hold
// every write until it is opened.
class FakeStore {
 public:
  class Writer final : public Store {
   public:
    explicit Writer(FakeStore& f) : f_(f) {}
    base::Result<void> Write(const base::Context&, std::string_view lines) override {
      std::unique_lock lock(f_.mu_);
      f_.arrived_.notify_all();
      ++f_.waiting_;
      f_.cv_.wait(lock, [&] { return f_.open_; });
      --f_.waiting_;
      f_.writes_.emplace_back(lines);
      if (f_.fail_) return base::Fail("store down");
      return {};
    }

   private:
    FakeStore& f_;
  };

  std::function<std::unique_ptr<Store>()> Factory() {
    return [this] { return std::make_unique<Writer>(*this); };
  }
  void SetOpen(bool open) {
    const std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void SetFail(bool fail) {
    const std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // Waits until n writes are held at the gate.
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return waiting_ >= n; });
  }
  std::vector<std::string> writes() const {
    const std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_, arrived_;
  bool open_ = true;
  bool fail_ = false;
  int waiting_ = 0;
  std::vector<std::string> writes_;
};

// Submits each line from its own thread, as the server's threads do.
std::vector<std::future<int>> SubmitAll(Batcher& b, const std::vector<std::string>& lines) {
  std::vector<std::future<int>> answers;
  for (const auto& l : lines)
    answers.push_back(std::async(std::launch::async, [&b, l] { return b.Submit(l); }));
  return answers;
}

std::vector<int> Answers(std::vector<std::future<int>>& fs) {
  std::vector<int> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

TEST(BatcherTest, RecordsArrivingTogetherShareOneWrite) {
  FakeStore store;
  Stats stats;
  const base::Context ctx = base::Context::New().value();
  Batcher b({.max_records = 3, .max_delay = 1000ms, .max_queued = 100, .writers = 1},
            store.Factory(), stats, ctx);
  auto answers = SubmitAll(b, {"a", "b", "c", "d"});
  // Three fill a batch, which goes at once; the fourth waits for company
  // until Close sends it without waiting out the delay.
  while (store.writes().empty() || b.queued() < 1) std::this_thread::sleep_for(1ms);
  b.Close();
  EXPECT_THAT(Answers(answers), ::testing::Each(200));
  const auto writes = store.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 6u);  // three of "x\n", in arrival order
  EXPECT_EQ(writes[1].size(), 2u);
  EXPECT_EQ(b.Submit("late"), 503);
}

TEST(BatcherTest, AFailedBatchIsAnswered503AndNeverWrittenAgain) {
  FakeStore store;
  Stats stats;
  const base::Context ctx = base::Context::New().value();
  // Two fill a batch, so the failed pair is written as one.
  Batcher b({.max_records = 2, .max_delay = 10s, .max_queued = 100, .writers = 1}, store.Factory(),
            stats, ctx);
  store.SetFail(true);
  auto failed = SubmitAll(b, {"a", "b"});
  EXPECT_THAT(Answers(failed), ::testing::Each(503));
  store.SetFail(false);
  auto retried = SubmitAll(b, {"a", "b"});  // as the agents retry
  EXPECT_THAT(Answers(retried), ::testing::Each(200));
  b.Close();
  const auto writes = store.writes();
  ASSERT_EQ(writes.size(), 2u);  // the failed batch once, then the agents' retry
  EXPECT_EQ(writes[0].size(), 4u);
  EXPECT_EQ(writes[1].size(), 4u);
  const std::string text = stats.Prometheus(0);
  EXPECT_THAT(text, ::testing::HasSubstr("harrowlark_receiver_batches_total 1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("harrowlark_receiver_store_errors_total 1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("harrowlark_receiver_store_write_seconds_count 2\n"));
}

TEST(BatcherTest, AFullQueueAnswers429AtOnce) {
  FakeStore store;
  Stats stats;
  const base::Context ctx = base::Context::New().value();
  Batcher b({.max_records = 1, .max_delay = 0ms, .max_queued = 2, .writers = 1}, store.Factory(),
            stats, ctx);
  store.SetOpen(false);
  auto first = SubmitAll(b, {"in-flight"});
  store.WaitHeld(1);
  auto queued = SubmitAll(b, {"q1", "q2"});
  while (b.queued() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(b.Submit("over"), 429);
  store.SetOpen(true);
  EXPECT_THAT(Answers(first), ::testing::Each(200));
  EXPECT_THAT(Answers(queued), ::testing::Each(200));
  b.Close();
  EXPECT_EQ(store.writes().size(), 3u);
}

}  // namespace
}  // namespace harrowlark::receiver
