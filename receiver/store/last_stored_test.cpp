#include "receiver/store/last_stored.h"

#include <gtest/gtest.h>

namespace harrowlark::receiver {
namespace {

using Clock = std::chrono::steady_clock;

// Which of records are older than their node's newest stored.
std::vector<char> OlderOf(LastStored& memory, const std::vector<payload::Record>& records,
                          Clock::time_point now = Clock::now()) {
  std::vector<const payload::Record*> ptrs;
  for (const payload::Record& r : records) ptrs.push_back(&r);
  std::vector<char> older;
  memory.Older(ptrs, older, now);
  return older;
}

void Store(LastStored& memory, const std::vector<payload::Record>& records) {
  std::vector<const payload::Record*> ptrs;
  for (const payload::Record& r : records) ptrs.push_back(&r);
  memory.Learn(ptrs, false, false, Clock::now());
}

// Only a record strictly older than the newest stored is older: the same
// record again is the store's to judge (Prometheus takes it).
TEST(LastStoredTest, OlderIsStrictlyBeforeTheNewestStored) {
  LastStored memory;
  Store(memory, {{.node = "a", .ts = 10}, {.node = "a", .ts = 8}, {.node = "b", .ts = 5}});
  EXPECT_EQ(OlderOf(memory, {{.node = "a", .ts = 9},
                             {.node = "a", .ts = 10},
                             {.node = "a", .ts = 11},
                             {.node = "b", .ts = 4},
                             {.node = "c", .ts = 1}}),
            (std::vector<char>{1, 0, 0, 1, 0}));
}

// Past its capacity it forgets the nodes heard from least recently, never
// one just looked up or stored, and holds no more than the capacity.
TEST(LastStoredTest, ForgetsTheLeastRecentNodesPastItsCapacity) {
  LastStored memory(4);
  Store(memory, {{.node = "a", .ts = 10}, {.node = "b", .ts = 10}});
  Store(memory, {{.node = "c", .ts = 10}, {.node = "d", .ts = 10}});
  EXPECT_EQ(OlderOf(memory, {{.node = "a", .ts = 1}}), (std::vector<char>{1}));  // a is recent
  for (int i = 0; i < 3; ++i) Store(memory, {{.node = "n" + std::to_string(i), .ts = 10}});
  EXPECT_LE(memory.size(), 4u);
  EXPECT_EQ(
      OlderOf(memory, {{.node = "a", .ts = 1}, {.node = "b", .ts = 1}, {.node = "n2", .ts = 1}}),
      (std::vector<char>{1, 0, 1}));
}

// What the store did with an old record decides whether the next ones are
// written: a refusal is believed for a while, a stored one for good.
TEST(LastStoredTest, LearnsWhetherTheStoreRefusesOlderRecords) {
  const auto t0 = Clock::now();
  const payload::Record r{.node = "a", .ts = 1};
  const std::vector<const payload::Record*> none;
  std::vector<char> older;
  const std::vector<const payload::Record*> one = {&r};
  {
    LastStored memory;
    EXPECT_FALSE(memory.Older(one, older, t0));  // not yet seen
    memory.Learn(none, /*refused_older=*/true, /*stored_older=*/false, t0);
    EXPECT_TRUE(memory.Older(one, older, t0 + std::chrono::minutes(1)));
    EXPECT_FALSE(memory.Older(one, older, t0 + LastStored::kRefusalBelieved));
  }
  {
    LastStored memory;
    memory.Learn(none, /*refused_older=*/true, /*stored_older=*/true, t0);
    EXPECT_FALSE(memory.Older(one, older, t0));
    memory.Learn(none, /*refused_older=*/true, /*stored_older=*/false, t0);
    EXPECT_FALSE(memory.Older(one, older, t0));
  }
}

}  // namespace
}  // namespace harrowlark::receiver
