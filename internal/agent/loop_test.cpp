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
  // The ticker is made after this and before the first cycle, so its grid
  // (600, 1200, 1800 ms ...) lies between these two points.
  const auto created = Clock::now();
  std::vector<Clock::time_point> starts;
  const base::Result<void> ran = RunLoop(
      Ms(600), *signals,
      [&] {
        starts.push_back(Clock::now());
        // Over two ticks (600 and 1200), ending halfway to the third.
        if (starts.size() == 1) std::this_thread::sleep_for(milliseconds(1500));
        if (starts.size() == 3) kill(getpid(), SIGTERM);
      },
      [] {});
  ASSERT_TRUE(ran);
  ASSERT_EQ(starts.size(), 3u);
  // Each wrong behaviour puts a cycle on the other side of a point 300 ms
  // away from where the right one puts it, so a busy machine that wakes the
  // loop late, by up to 300 ms, cannot make this pass or fail by chance;
  // only the waits' lower bounds are absolute, and lateness never breaks them.
  //
  // The second cycle follows the first at once (1500 ms): one tick was kept
  // pending. Had none been kept, it would wait for the tick at 1800 ms.
  EXPECT_LT(starts[1], starts[0] + milliseconds(1800));
  // The third falls on the grid at 1800 ms: not at once after the second
  // (making up the second missed tick), and not one interval after the second
  // (2100 ms or later), which would shift the grid.
  EXPECT_GE(starts[2], created + milliseconds(1800 - 5));
  EXPECT_LT(starts[2], starts[1] + milliseconds(600));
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
