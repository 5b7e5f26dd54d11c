#include <gtest/gtest.h>

#include "internal/hostmetrics/hostmetrics.h"
#include "tests/support/env.h"
#include "tests/support/machine.h"
#include "tests/support/tempdir.h"

namespace harrowlark::hostmetrics {
namespace {

using harrowlark::testing::BusyShares;
using harrowlark::testing::MeasureBusyShares;
using harrowlark::testing::ScopedEnv;
using harrowlark::testing::Spinners;
using harrowlark::testing::TempDir;

// Counters in seconds, in the order of the stat line.
CPUTimes T(double user, double nice, double system, double idle, double iowait = 0, double irq = 0,
           double softirq = 0, double steal = 0, double guest = 0, double guest_nice = 0) {
  return {user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice};
}

TEST(CPUTest, ParseCPULine) {
  const struct {
    std::string_view line;
    std::optional<CPUTimes> want;
  } cases[] = {
      {"cpu  39923 0 12155 134190 478 0 176 0 0 0", T(399.23, 0, 121.55, 1341.90, 4.78, 0, 1.76)},
      {"cpu0 100 200 300 400 500 600 700", T(1, 2, 3, 4, 5, 6, 7)},
      {" \tcpu 100 200 300 400 500 600 700 800 900 1000", T(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)},
      // Fields after guest_nice are never looked at.
      {"cpu 100 200 300 400 500 600 700 800 900 1000 x", T(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)},
      {"cpufoo 1e2 +200 3e2 400.0 500 600 700", T(1, 2, 3, 4, 5, 6, 7)},
      {"cpu 100 200 300 400 500 600", std::nullopt},  // 7 fields
      {"cpu", std::nullopt},
      {"", std::nullopt},
      {"CPU 100 200 300 400 500 600 700", std::nullopt},
      {"intr 100 200 300 400 500 600 700", std::nullopt},
      {"cpu 100 200 x 400 500 600 700", std::nullopt},
      {"cpu 100 200 300 400 500 600 700 800 900 nan", std::nullopt},
      {"cpu inf 200 300 400 500 600 700", std::nullopt},
      {"cpu 0x10 200 300 400 500 600 700", std::nullopt},
      {"cpu 1e309 200 300 400 500 600 700", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCPULine(c.line), c.want) << c.line;
}

TEST(CPUTest, BusyPercent) {
  const struct {
    std::string_view name;
    CPUTimes first, second;
    double want;
  } cases[] = {
      {"nothing moved", T(1, 0, 1, 7, 1), T(1, 0, 1, 7, 1), 0},
      {"only idle moved", T(1, 0, 1, 7, 1), T(1, 0, 1, 9, 1), 0},
      {"busy fell (counters restarted)", T(5, 0, 0, 5), T(1, 0, 0, 9), 0},
      {"busy moved, total did not", T(1, 0, 0, 1), T(2, 0, 0, 0), 100},
      {"busy moved, total fell", T(1, 0, 0, 5), T(2, 0, 0, 1), 100},
      {"half", T(1, 0, 1, 7, 1), T(2, 0, 2, 9, 1), 50},
      {"a quarter, iowait is idle", T(0, 0, 0, 0, 0), T(0, 1, 0, 1, 2), 25},
      {"busy beyond total", T(1, 0, 0, 3), T(4, 0, 0, 1), 100},
      {"steal is busy, guest is already in user", T(0, 0, 0, 1), T(0, 0, 0, 2, 0, 0, 0, 1, 5, 5),
       50},
      // The largest fields ParseCPULine lets through.
      {"extremes", T(-1.5e306, -1.5e306, -1.5e306, 0),
       T(1.5e306, 1.5e306, 1.5e306, 1.5e306, 1.5e306), 75},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BusyPercent(c.first, c.second), c.want) << c.name;
}

TEST(CPUTest, NoStatFileIsNoSampleNotAnError) {
  TempDir dir;
  ScopedEnv env("HOST_PROC", dir.path());
  auto got = CPUPercent(base::Duration::Milliseconds(1));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::nullopt);
}

TEST(CPUTest, LiveProcStatAgreesWithTheIdleTime) {
  ScopedEnv env("HOST_PROC", std::nullopt);
  // One processor kept busy by a thread of ours: the share cannot be 0 on any
  // machine, however quiet.
  Spinners spinner(1);
  base::Result<std::optional<double>> got = base::Fail("not run");
  // A long sample: the counters move in hundredths of a second.
  const BusyShares want =
      MeasureBusyShares([&] { got = CPUPercent(base::Duration::Milliseconds(1000)); });
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // The sample lies within the measured stretch, a few reads shorter; iowait
  // is idle in the sample but busy by the idle time, so it can only lower the
  // sample.
  constexpr double kSlack = 3;
  EXPECT_LE(**got, want.by_idle_time + kSlack);
  EXPECT_GE(**got, want.own - kSlack);
}

}  // namespace
}  // namespace harrowlark::hostmetrics
