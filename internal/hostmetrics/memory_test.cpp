#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/hostmetrics/hostmetrics.h"
#include "tests/support/env.h"
#include "tests/support/tempdir.h"

namespace harrowlark::hostmetrics {
namespace {

using harrowlark::testing::ScopedEnv;
using harrowlark::testing::TempDir;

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
  EXPECT_EQ(got->total, 800u * 1024);
  EXPECT_EQ(got->free, 200u * 1024);
  EXPECT_EQ(got->buffers, 100u * 1024);
  EXPECT_EQ(got->cached, 100u * 1024);
  EXPECT_EQ(got->used, 400u * 1024);
  EXPECT_EQ(got->used_percent, 50);
}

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
  ScopedEnv env("HOST_PROC", dir.path() + "/");
  auto missing = ReadMemory();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/meminfo: no such file or directory");

  dir.Write("meminfo", "MemTotal: x\n");
  auto bad = ReadMemory();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), dir.path() + R"(/meminfo: MemTotal: invalid number "x")");
}

// This machine's figures, computed here from the file with other means.
double IndependentUsedPercent() {
  std::ifstream in("/proc/meminfo");
  std::map<std::string, double> kb;
  std::string name;
  double value;
  std::string rest;
  while (in >> name >> value) {
    kb[name.substr(0, name.size() - 1)] = value;
    std::getline(in, rest);
  }
  const double cached = kb["Cached"] + kb["SReclaimable"];
  return (kb["MemTotal"] - kb["MemFree"] - kb["Buffers"] - cached) / kb["MemTotal"] * 100;
}

TEST(MemoryTest, LiveMeminfo) {
  ScopedEnv env("HOST_PROC", std::nullopt);
  const double before = IndependentUsedPercent();
  auto got = ReadMemory();
  const double after = IndependentUsedPercent();
  ASSERT_TRUE(got) << got.error().Text();
  // Memory moves between the reads; it does not move by a whole percent.
  EXPECT_GE(got->used_percent, std::min(before, after) - 1);
  EXPECT_LE(got->used_percent, std::max(before, after) + 1);
}

}  // namespace
}  // namespace harrowlark::hostmetrics
