/*
 * Checks the meminfo parser on texts written in place, then on a stored kernel file, and the
 * reader on a temporary tree and on the live system. The parser tests need no environment, since
 * the parser takes only text. The reader finds its file through HOST_PROC, so each test that calls
 * it sets up that variable first. Expected byte counts are the file's kB figures times 1024.
 */
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "tests/support/env.h"
#include "tests/support/tempdir.h"

namespace harrowlark::hostmetrics {
namespace {

using harrowlark::testing::ScopedEnv;
using harrowlark::testing::TempDir;

constexpr std::uint64_t KiB(std::uint64_t n) { return n * 1024; }

// Cached and SReclaimable add up to 100 kB, so used is 800 - 200 - 100 - 100 = 400 kB, half of the
// total. MemAvailable and HugePages_Total must parse as numbers but do not enter the sum; the
// latter also shows a value without a unit.
constexpr std::string_view kExample =
    "MemTotal:            800 kB\n"
    "MemFree:             200 kB\n"
    "MemAvailable:        700 kB\n"
    "Buffers:             100 kB\n"
    "Cached:               60 kB\n"
    "SReclaimable:         40 kB\n"
    "HugePages_Total:       0\n";

TEST(MemoryTest, UsedIsTotalLessFreeBuffersAndCached) {
  auto got = ParseMeminfo(kExample);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->total, KiB(800));
  EXPECT_EQ(got->free, KiB(200));
  EXPECT_EQ(got->buffers, KiB(100));
  EXPECT_EQ(got->cached, KiB(100));
  EXPECT_EQ(got->used, KiB(400));
  EXPECT_EQ(got->used_percent, 50);
}

// The percentages are compared exactly, which works because each used / total here is a binary
// fraction such as 600 / 800. In the unit cases "8 kB00 kB" loses both units and reads 800, while
// "200 kB \r" does not end in its unit, so it goes through the scratch buffer and is trimmed
// afterwards.
TEST(MemoryTest, LineRules) {
  const struct {
    std::string_view name;
    std::string text;
    double want;
  } cases[] = {
      {"the last line of a name counts",
       "MemTotal: 800 kB\nMemFree: 800 kB\nMemFree: 200 kB\nBuffers: 200 kB", 50},
      {"no unit, and no line feed at the end", "MemTotal: 1000\nMemFree: 250", 75},
      {"every \" kB\" goes", "MemTotal: 8 kB00 kB\nMemFree:\t 200 kB \r", 75},
      {"trimmed after the units go", "MemTotal:   800  kB\nMemFree: 200 kB \t kB", 75},
      {"a line with two colons is skipped", "MemTotal: 800 kB\nMemFree: 400 kB\nMemFree: 1: 2", 50},
      {"unknown names are not read", "MemTotal: 800 kB\nMemFree: 400 kB\nFoo: bar\nDirectMap4k: ?",
       50},
      {"names are trimmed", "  MemTotal  : 800 kB\n\tMemFree: 200 kB\n\nno colon here\n", 75},
      {"free, buffers and cached may add up to the total",
       "MemTotal: 8\nMemFree: 2\nBuffers: 2\n"
       "Cached: 2\nSReclaimable: 2",
       0},
  };
  for (const auto& c : cases) {
    auto got = ParseMeminfo(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->used_percent, c.want) << c.name;
  }
}

// The large values sit on the edges of 64 bits. 18446744073709551616 is 2^64 and already fails as
// a number. 18014398509481984 is 2^54, which parses, but times 1024 it would be 2^64, so the range
// check refuses it. One less passes that check, and two such values overflow only when Cached and
// SReclaimable are added. In the plain excess case 500 + 301 is 801 kB, one more than the total.
TEST(MemoryTest, Failures) {
  const struct {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"MemTotal: abc kB\n", R"(MemTotal: invalid number "abc")"},
      {"MemTotal: 800 kB\nCached: -1 kB\n", R"(Cached: invalid number "-1")"},
      // A well-known field that takes no part must still be a number, even
      // when a later line of the same name is.
      {"MemTotal: 800 kB\nActive(file): 1.5 kB\nActive(file): 1 kB\n",
       R"(Active(file): invalid number "1.5")"},
      {"MemTotal: 800 kB\nSwapFree: 18446744073709551616 kB\n",
       R"(SwapFree: number out of range "18446744073709551616")"},
      {"MemTotal: 18014398509481984 kB\n", "MemTotal: 18014398509481984 kB is out of range"},
      {"", "MemTotal is missing"},
      {"MemFree: 200 kB\n", "MemTotal is missing"},
      {"MemTotal: 800 kB\nMemTotal: 0 kB\n", "MemTotal is 0"},
      {"MemTotal: 800 kB\nMemFree: 500 kB\nSReclaimable: 301 kB\n",
       "MemFree + Buffers + Cached + SReclaimable exceed MemTotal"},
      {"MemTotal: 800 kB\nCached: 18014398509481983 kB\nSReclaimable: 18014398509481983 kB\n",
       "MemFree + Buffers + Cached + SReclaimable exceed MemTotal"},
  };
  for (const auto& c : cases) {
    auto got = ParseMeminfo(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(MemoryTest, ReaderNamesTheFile) {
  TempDir dir;
  // The added slash must not show up doubled in the error texts, because ProcPath cleans the
  // joined path.
  ScopedEnv env("HOST_PROC", dir.path() + "/");
  auto missing = ReadMemory();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/meminfo: no such file or directory");

  // The same path now exists but does not parse. The open error above came with the path already
  // in it, while a parse error gets it from ReadMemory, so both forms are checked.
  dir.Write("meminfo", "MemTotal: x\n");
  auto bad = ReadMemory();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), dir.path() + R"(/meminfo: MemTotal: invalid number "x")");
}

// A whole file as a 24 GiB virtual machine's kernel (6.18) wrote it, worked
// out by hand: used = 24683500 - 23016540 - 13472 - (1418240 + 114044)
// = 121204 kB, and 121204 / 24683500 = 0.0049103247108...
TEST(MemoryTest, AWholeKernelFile) {
  const auto text =
      base::ReadFile(std::string(HARROWLARK_SOURCE_DIR) + "/testdata/hostmetrics/meminfo-24g");
  ASSERT_TRUE(text) << text.error().Text();
  auto got = ParseMeminfo(*text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->total, KiB(24683500));
  EXPECT_EQ(got->free, KiB(23016540));
  EXPECT_EQ(got->buffers, KiB(13472));
  EXPECT_EQ(got->cached, KiB(1532284));
  EXPECT_EQ(got->used, KiB(121204));
  // This quotient is not a binary fraction, so it is compared within a few units in the last place
  // rather than exactly.
  EXPECT_DOUBLE_EQ(got->used_percent, 0.4910324710839225);
}

// This machine's file against sysinfo(2), which the kernel fills from the
// same counters by another path: the same total, and free memory and
// buffers that move but little between the reads.
TEST(MemoryTest, LiveMeminfoAgreesWithSysinfo) {
  // sysinfo describes the running kernel, so the file must come from this machine's own /proc and
  // not from a tree that HOST_PROC names.
  ScopedEnv env("HOST_PROC", std::nullopt);
  struct sysinfo before {
  }, after{};
  ASSERT_EQ(sysinfo(&before), 0);
  auto got = ReadMemory();
  ASSERT_EQ(sysinfo(&after), 0);
  ASSERT_TRUE(got) << got.error().Text();
  // sysinfo counts memory in units of mem_unit bytes; its figures must be multiplied by it before
  // they compare with the parser's byte counts.
  const std::uint64_t unit = before.mem_unit;
  EXPECT_EQ(got->total, before.totalram * unit);
  // One percent of all memory, as allowance for what other processes take or release between the
  // three readings.
  const double slack = static_cast<double>(got->total) / 100;
  // Free memory can move either way, so the smaller and the larger of the two sysinfo figures form
  // the bounds. The subtraction is done in double: in unsigned integers a figure smaller than the
  // slack, as buffers may well be, would wrap around to a huge lower bound.
  const auto within = [&](std::uint64_t value, std::uint64_t a, std::uint64_t b) {
    return static_cast<double>(value) >= static_cast<double>(std::min(a, b) * unit) - slack &&
           static_cast<double>(value) <= static_cast<double>(std::max(a, b) * unit) + slack;
  };
  EXPECT_TRUE(within(got->free, before.freeram, after.freeram))
      << got->free << " against " << before.freeram * unit;
  EXPECT_TRUE(within(got->buffers, before.bufferram, after.bufferram))
      << got->buffers << " against " << before.bufferram * unit;
  EXPECT_GT(got->used, 0u);  // a running system uses some memory
}

}  // namespace
}  // namespace harrowlark::hostmetrics
