#include "receiver/store/expected.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/payload/payload.h"

namespace harrowlark::receiver {
namespace {

// A store that keeps each write, as the lines of line protocol.
class Recorder final : public Store {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> writes;
  };
  explicit Recorder(State& s) : s_(s) {}
  base::Result<void> Write(const base::Context&, const Points& points) override {
    std::string lines;
    for (const ExpectedPoint& e : points.expected)
      lines += payload::ExpectedLine(e.node, e.ts) + "\n";
    const std::lock_guard lock(s_.mu);
    s_.writes.push_back(std::move(lines));
    s_.cv.notify_all();
    return {};
  }
  bool TakesTwoRecordsAtOneSecond() const override { return true; }

 private:
  State& s_;
};

// Every point at a multiple of the period, so that gateways beside each other
// write the same points; a node taken out of the fleet is not written again.
TEST(ExpectedWriterTest, WritesTheTokensNodesAtMultiplesOfThePeriod) {
  Recorder::State state;
  std::mutex nodes_mu;
  std::vector<std::string> nodes = {"db-01", "web-01"};
  const auto fleet = [&] {
    const std::lock_guard lock(nodes_mu);
    return nodes;
  };
  const auto writer = ExpectedWriter::Start(
      [&]() -> base::Result<std::unique_ptr<Store>> { return std::make_unique<Recorder>(state); },
      fleet, std::chrono::seconds(2));
  ASSERT_TRUE(writer) << writer.error().Text();
  const auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(state.mu);
    return state.cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return state.writes.size() >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  {
    const std::lock_guard lock(nodes_mu);
    nodes = {"web-01"};
  }
  ASSERT_TRUE(wait_for(3));
  const std::lock_guard lock(state.mu);
  const std::string& first = state.writes[0];
  const std::int64_t ts = std::stoll(first.substr(first.rfind(' ') + 1));
  EXPECT_EQ(ts % 2, 0);
  EXPECT_EQ(first, "harrowlark,node=db-01 expected=1 " + std::to_string(ts) +
                       "\nharrowlark,node=web-01 expected=1 " + std::to_string(ts) + "\n");
  EXPECT_EQ(state.writes[2].find("db-01"), std::string::npos) << state.writes[2];
}

TEST(ExpectedWriterTest, LargeFleetsInBoundedWrites) {
  std::vector<std::string> nodes;
  for (std::size_t i = 0; i < kExpectedPerWrite + 1; ++i) nodes.push_back("n" + std::to_string(i));
  const auto writes = ExpectedWrites(nodes, 30);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), kExpectedPerWrite);
  ASSERT_EQ(writes[1].size(), 1u);
  EXPECT_EQ(writes[1][0].node, "n" + std::to_string(kExpectedPerWrite));
  EXPECT_EQ(writes[1][0].ts, 30);
}

}  // namespace
}  // namespace harrowlark::receiver
