#include "receiver/refusals.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace harrowlark::receiver {
namespace {

using Nodes = std::vector<std::string>;

// A node is marked from its refusal until a record of it is accepted or its
// last refusal is older than the writer asks for; a later refusal marks it
// again.
TEST(ClockRefusalsTest, MarkedUntilAcceptedOrOld) {
  ClockRefusals r;
  EXPECT_EQ(r.Marked(0), Nodes{});
  r.Accepted("web-01");  // never refused: nothing to clear
  EXPECT_TRUE(r.Refused("web-02", 100));
  EXPECT_TRUE(r.Refused("web-01", 100));
  EXPECT_TRUE(r.Refused("db-01", 130));
  EXPECT_FALSE(r.Refused("db-01", 120));  // a late answer does not shorten the mark
  EXPECT_EQ(r.Marked(100), (Nodes{"db-01", "web-01", "web-02"}));
  r.Accepted("web-02");
  EXPECT_EQ(r.Marked(100), (Nodes{"db-01", "web-01"}));
  EXPECT_TRUE(r.Refused("web-02", 100));  // a new run of refusals
  r.Accepted("web-02");
  EXPECT_EQ(r.Marked(101), Nodes{"db-01"});
  // Forgotten, not merely left out: asking further back does not bring it back.
  EXPECT_EQ(r.Marked(0), Nodes{"db-01"});
  EXPECT_TRUE(r.Refused("web-02", 200));
  EXPECT_EQ(r.Marked(131), Nodes{"web-02"});
}

// The loops note refusals and acceptances at once; each node ends as its
// last event left it.
TEST(ClockRefusalsTest, LoopsAtOnce) {
  ClockRefusals r;
  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([&r, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string node = "n" + std::to_string(t) + "-" + std::to_string(i % 50);
        r.Refused(node, 1000 + i);
        if (i % 2 == 0) r.Accepted(node);
      }
    });
  }
  for (auto& l : loops) l.join();
  // i % 50 keeps parity, so nodes with an odd index were left refused.
  Nodes want;
  for (int t = 0; t < 4; ++t) {
    for (int n = 1; n < 50; n += 2)
      want.push_back("n" + std::to_string(t) + "-" + std::to_string(n));
  }
  std::ranges::sort(want);
  EXPECT_EQ(r.Marked(0), want);
}

}  // namespace
}  // namespace harrowlark::receiver
