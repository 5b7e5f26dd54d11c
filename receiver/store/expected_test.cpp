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
    bool refuse_expected = false;  // fail every write that holds expected points
  };
  explicit Recorder(State& s) : s_(s) {}
  base::Result<void> Write(const base::Context&, const Points& points) override {
    std::string lines;
    for (const ExpectedPoint& e : points.expected)
      lines += payload::ExpectedLine(e.node, e.ts) + "\n";
    for (const RefusedPoint& r : points.refused)
      lines += payload::RefusedLine(r.node, r.reason, r.ts) + "\n";
    for (const InfoPoint& i : points.info) {
      lines += "info " + i.node;
      for (const Label& l : i.labels) lines += " " + l.name + "=" + l.value;
      lines += " " + std::to_string(i.ts) + "\n";
    }
    const std::lock_guard lock(s_.mu);
    s_.writes.push_back(std::move(lines));
    s_.cv.notify_all();
    if (s_.refuse_expected && !points.expected.empty()) return base::Fail("400 Bad Request");
    return {};
  }
  bool TakesTwoRecordsAtOneSecond() const override { return true; }

 private:
  State& s_;
};

// Every point at a multiple of the period, so that gateways beside each other
// write the same points; a node taken out of the fleet is not written again,
// a relabelled one is written with its new labels only. Its labels go in a
// write after the expected fleet's, at the same time, a node without labels
// included.
TEST(ExpectedWriterTest, WritesTheTokensNodesAtMultiplesOfThePeriod) {
  Recorder::State state;
  std::mutex nodes_mu;
  std::vector<FleetNode> nodes = {{"db-01", {}}, {"web-01", {{"env", "prod"}, {"role", "web"}}}};
  const auto fleet = [&] {
    const std::lock_guard lock(nodes_mu);
    return nodes;
  };
  const auto writer = ExpectedWriter::Start(
      [&]() -> base::Result<std::unique_ptr<Store>> { return std::make_unique<Recorder>(state); },
      fleet, nullptr, std::chrono::seconds(2));
  ASSERT_TRUE(writer) << writer.error().Text();
  const auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(state.mu);
    return state.cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return state.writes.size() >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  {
    const std::lock_guard lock(nodes_mu);
    nodes = {{"web-01", {{"env", "staging"}}}};
  }
  ASSERT_TRUE(wait_for(4));
  const std::lock_guard lock(state.mu);
  const std::string& first = state.writes[0];
  const std::int64_t ts = std::stoll(first.substr(first.rfind(' ') + 1));
  const std::string at = std::to_string(ts);
  EXPECT_EQ(ts % 2, 0);
  EXPECT_EQ(first, "harrowlark,node=db-01 expected=1 " + at +
                       "\nharrowlark,node=web-01 expected=1 " + at + "\n");
  EXPECT_EQ(state.writes[1], "info db-01 " + at + "\ninfo web-01 env=prod role=web " + at + "\n");
  EXPECT_EQ(state.writes[2].find("db-01"), std::string::npos) << state.writes[2];
  const std::string& later = state.writes[3];
  EXPECT_EQ(later, "info web-01 env=staging " + later.substr(later.rfind(' ') + 1));
}

// The refused nodes go in a write of their own, after the expected fleet's
// and at its time, so that a store refusing the one still takes the other;
// a refused name the fleet does not hold is never written.
TEST(ExpectedWriterTest, RefusedNodesInAWriteOfTheirOwn) {
  Recorder::State state;
  state.refuse_expected = true;
  const auto writer = ExpectedWriter::Start(
      [&]() -> base::Result<std::unique_ptr<Store>> { return std::make_unique<Recorder>(state); },
      [] {
        return std::vector<FleetNode>{{"db-01", {}}, {"web-01", {}}};
      },
      [] {
        return std::vector<RefusedNode>{{"gone-01", "clock"}, {"web-01", "clock"}};
      },
      std::chrono::seconds(3600));
  ASSERT_TRUE(writer) << writer.error().Text();
  {
    std::unique_lock lock(state.mu);
    ASSERT_TRUE(state.cv.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return state.writes.size() >= 3; }));
  }
  const std::lock_guard lock(state.mu);
  const std::string& expected = state.writes[0];
  ASSERT_FALSE(expected.empty());
  const std::string ts = expected.substr(expected.rfind(' ') + 1, std::string::npos);
  EXPECT_EQ(expected,
            "harrowlark,node=db-01 expected=1 " + ts + "harrowlark,node=web-01 expected=1 " + ts);
  EXPECT_EQ(state.writes[2], "harrowlark,node=web-01,reason=clock refused=1 " + ts);
  EXPECT_EQ(ts.back(), '\n');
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

  std::vector<RefusedNode> refused = {{"stranger", "clock"}};
  for (const auto& n : nodes) refused.push_back({n, "clock"});
  const auto refused_writes = RefusedWrites(nodes, refused, 30);
  ASSERT_EQ(refused_writes.size(), 2u);
  EXPECT_EQ(refused_writes[0].size(), kExpectedPerWrite);
  EXPECT_EQ(refused_writes[0][0].node, "n0");
  ASSERT_EQ(refused_writes[1].size(), 1u);
  EXPECT_EQ(refused_writes[1][0].ts, 30);
  EXPECT_TRUE(RefusedWrites(nodes, {}, 30).empty());

  std::vector<FleetNode> fleet;
  for (const auto& n : nodes) fleet.push_back({n, {{"env", "prod"}}});
  const auto info_writes = InfoWrites(fleet, 30);
  ASSERT_EQ(info_writes.size(), 2u);
  EXPECT_EQ(info_writes[0].size(), kExpectedPerWrite);
  ASSERT_EQ(info_writes[1].size(), 1u);
  EXPECT_EQ(info_writes[1][0].labels, fleet.back().labels);
  EXPECT_EQ(info_writes[1][0].ts, 30);
}

}  // namespace
}  // namespace harrowlark::receiver
