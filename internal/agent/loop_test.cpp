#include "internal/agent/loop.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace harrowlark::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

base::Duration Ms(int ms) { return base::Duration::Milliseconds(ms); }

TEST(LoopTest, ALongCycleLeavesOneTickAndTheGridKeepsItsPhase) {
  base::Result<SignalQueue> signals = SignalQueue::New();
  ASSERT_TRUE(signals);
  const auto created = Clock::now();  // the ticker is made just before the first cycle
  std::vector<Clock::time_point> starts;
  const base::Result<void> ran = RunLoop(
      Ms(400), *signals,
      [&] {
        starts.push_back(Clock::now());
        if (starts.size() == 1) std::this_thread::sleep_for(milliseconds(900));  // over two ticks
        if (starts.size() == 3) kill(getpid(), SIGTERM);
      },
      [] {});
  ASSERT_TRUE(ran);
  ASSERT_EQ(starts.size(), 3u);
  // The second cycle follows the first at once: exactly one tick was pending...
  EXPECT_LT(starts[1] - starts[0], milliseconds(900 + 150));
  // ...and the third falls on the grid (1200 ms), not one interval after the
  // second (1300 ms), and no missed tick is made up.
  const auto third = std::chrono::duration_cast<milliseconds>(starts[2] - created).count();
  EXPECT_GE(third, 1195);
  EXPECT_LT(third, 1290);
}

TEST(LoopTest, SignalsDuringACycleWaitForItsEnd) {
  base::Result<SignalQueue> signals = SignalQueue::New();
  ASSERT_TRUE(signals);
  int cycles = 0;
  int shutdowns = 0;
  bool cycle_finished = false;
  const base::Result<void> ran = RunLoop(
      base::Duration::Seconds(3600), *signals,
      [&] {
        ++cycles;
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGINT);  // two signals: one shutdown
        std::this_thread::sleep_for(milliseconds(50));
        cycle_finished = true;
      },
      [&] {
        EXPECT_TRUE(cycle_finished);
        ++shutdowns;
      });
  ASSERT_TRUE(ran);
  EXPECT_EQ(cycles, 1);
  EXPECT_EQ(shutdowns, 1);
}

TEST(LoopTest, TickAndSignalBothPendingAreServedAtRandom) {
  // Each run: the first cycle outlasts an interval and raises a signal, so
  // both wait. A tick served first gives a second cycle before the shutdown.
  int extra_cycle = 0;
  int direct_shutdown = 0;
  for (int run = 0; run < 40 && (extra_cycle == 0 || direct_shutdown == 0); ++run) {
    base::Result<SignalQueue> signals = SignalQueue::New();
    ASSERT_TRUE(signals);
    int cycles = 0;
    const base::Result<void> ran = RunLoop(
        Ms(20), *signals,
        [&] {
          if (++cycles == 1) {
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(milliseconds(30));
          }
        },
        [] {});
    ASSERT_TRUE(ran);
    (cycles > 1 ? extra_cycle : direct_shutdown)++;
  }
  EXPECT_GT(extra_cycle, 0);
  EXPECT_GT(direct_shutdown, 0);
}

}  // namespace
}  // namespace harrowlark::agent
