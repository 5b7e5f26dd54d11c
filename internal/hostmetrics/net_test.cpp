/*
 * Checks the net/dev parser on fixed texts, good and bad, then the reader on a temporary tree and
 * on the live system. The fixed cases pin down exact values and exact error texts, line and
 * counter numbers included. The live test cannot know the values beforehand, so it brackets them
 * between two readings of sysfs.
 */
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/hostmetrics/hostmetrics.h"
#include "tests/support/env.h"
#include "tests/support/tempdir.h"

namespace harrowlark::hostmetrics {
namespace {

using harrowlark::testing::ScopedEnv;
using harrowlark::testing::TempDir;
using V = std::vector<InterfaceCounters>;

constexpr std::string_view kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

std::string NetDev(std::string_view lines) { return std::string(kHeader) + std::string(lines); }

TEST(NetTest, InterfacesInFileOrder) {
  const struct {
    std::string_view name;
    std::string text;
    V want;
  } cases[] = {
      {"two interfaces",
       NetDev("  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
              "    lo:   7445      83    0    0    0     0          0         0     7446      84"
              "    0    0    0     0       0          0\n"),
       V{{"eth0", 100, 200}, {"lo", 7445, 7446}}},
      {"headers alone", NetDev(""), V{}},
      // Large counters run into the colon; thirteen counters are enough.
      {"no blank after the colon", NetDev("eth1:18446744073709551615 1 0 0 0 0 0 0 5 2 0 0 0"),
       V{{"eth1", UINT64_MAX, 5}}},
      {"the name runs to the last colon", NetDev("a:b: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n"),
       V{{"a:b", 1, 2}}},
      {"lines without a colon or a name are skipped",
       NetDev("\n garbage\n  : 1 2\n\tx\t:\t3 0 0 0 0 0 0 0 4 0 0 0 0\n"), V{{"x", 3, 4}}},
      {"frame, compressed, multicast and the counters after 13 are not read",
       NetDev("e: 1 0 0 0 0 ? ? ? 2 0 0 0 0 ? ? ?\n"), V{{"e", 1, 2}}},
  };
  for (const auto& c : cases) {
    auto got = ParseNetDev(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The two short texts end within the headers. The others fail at a counter: too few of them, not a
// number, a minus sign, or a value above 18446744073709551615, the largest that 64 bits hold. In
// the fourth case the good "lo" line does not save the result.
TEST(NetTest, Failures) {
  const struct {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"", "want two header lines, found 0"},
      {"Inter-|   Receive\n", "want two header lines, found 1"},
      {NetDev("eth0: 1 0 0 0 0 0 0 0 2 0 0 0\n"), "line 3: eth0: 12 counters, want at least 13"},
      {NetDev("lo: 1 0 0 0 0 0 0 0 2 0 0 0 0\neth0:\n"),
       "line 4: eth0: 0 counters, want at least 13"},
      {NetDev("eth0: x 0 0 0 0 0 0 0 2 0 0 0 0\n"),
       R"(line 3: eth0: counter 1: invalid number "x")"},
      {NetDev("eth0: 1 0 0 0 0 0 0 0 2 0 0 0 -1\n"),
       R"(line 3: eth0: counter 13: invalid number "-1")"},
      {NetDev("eth0: 1 0 0 0 99999999999999999999 0 0 0 2 0 0 0 0\n"),
       R"(line 3: eth0: counter 5: number out of range "99999999999999999999")"},
  };
  for (const auto& c : cases) {
    auto got = ParseNetDev(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// HOST_PROC points at an empty directory first, so the open fails; then at a net/dev with a single
// counter, so the parse fails. Both errors must name the full path.
TEST(NetTest, ReaderNamesTheFile) {
  TempDir dir;
  ScopedEnv env("HOST_PROC", dir.path());
  auto missing = ReadNetDev();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/net/dev: no such file or directory");

  std::filesystem::create_directory(dir.File("net"));
  dir.Write("net/dev", NetDev("eth0: 1\n"));
  auto bad = ReadNetDev();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            dir.path() + "/net/dev: line 3: eth0: 1 counters, want at least 13");
}

// An interface's byte counters as sysfs shows them, or nullopt when sysfs
// does not show it (another network namespace).
std::optional<std::pair<std::uint64_t, std::uint64_t>> SysfsBytes(const std::string& name) {
  const std::string dir = "/sys/class/net/" + name + "/statistics/";
  std::ifstream rx(dir + "rx_bytes"), tx(dir + "tx_bytes");
  std::uint64_t r = 0, t = 0;
  // A file that did not open leaves its stream failed, so the extraction fails as well and no
  // separate check is needed.
  if (!(rx >> r) || !(tx >> t)) return std::nullopt;
  return std::pair{r, t};
}

TEST(NetTest, LiveCountersAgreeWithSysfs) {
  // Unsets HOST_PROC, so that ProcPath falls back to /proc and both sources describe the running
  // kernel.
  ScopedEnv env("HOST_PROC", std::nullopt);
  // This reading only supplies the interface names; its counters are not compared.
  auto first = ReadNetDev();
  ASSERT_TRUE(first) << first.error().Text();
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> before;
  for (const auto& iface : *first) {
    if (auto bytes = SysfsBytes(iface.name)) before[iface.name] = *bytes;
  }
  // The order matters: sysfs, then net/dev, then sysfs again. With 100 before and 130 after,
  // anything from 100 to 130 is right, so traffic during the test does no harm.
  auto got = ReadNetDev();
  ASSERT_TRUE(got) << got.error().Text();
  int compared = 0;
  for (const auto& iface : *got) {
    auto after = SysfsBytes(iface.name);
    // Skips an interface that came or went between the readings, or that sysfs does not show.
    if (!before.contains(iface.name) || !after) continue;
    // Counters only grow while the interface lives.
    EXPECT_GE(iface.bytes_recv, before[iface.name].first) << iface.name;
    EXPECT_LE(iface.bytes_recv, after->first) << iface.name;
    EXPECT_GE(iface.bytes_sent, before[iface.name].second) << iface.name;
    EXPECT_LE(iface.bytes_sent, after->second) << iface.name;
    ++compared;
  }
  // Without this, a run that compared nothing would count as a pass.
  if (compared == 0) GTEST_SKIP() << "sysfs shows none of the interfaces in /proc/net/dev";
}

}  // namespace
}  // namespace harrowlark::hostmetrics
