/*
 * Runs the collector end to end and checks both the returned record and the exact text of its
 * warnings. The tests start from a configuration with the groups off, switch on what they examine
 * and pass it to CollectCapturing, which returns metrics and warnings together. Where HOST_PROC is
 * set, it must be in place before Collect runs, since it decides which proc tree is read. Memory
 * and network use stored trees, while the CPU test needs two different texts from one path within
 * one call and gets them from StatPipe. Disk and live readings cannot be fixed in advance, so they
 * are checked against independent readings taken around the call.
 */
#include "internal/collector/collector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "tests/support/env.h"
#include "tests/support/machine.h"
#include "tests/support/tempdir.h"

namespace harrowlark::collector {
namespace {

using harrowlark::testing::ScopedEnv;
using harrowlark::testing::TempDir;

// The same string serves as the HOST_PROC value and as the start of the path in an expected
// warning, so the two cannot drift apart.
std::string Fixture(std::string_view name) {
  return std::string(HARROWLARK_SOURCE_DIR) + "/testdata/collector/" + std::string(name);
}

// A configuration with every group off; tests switch on what they look at.
config::Config Off() {
  // Built by hand rather than through config::Parse, which turns four disabled groups into four
  // enabled ones.
  config::Config cfg;
  cfg.NodeName = "web-01";
  cfg.DiskMountPoints = {"/"};
  return cfg;
}

struct Collected {
  Metrics metrics;
  std::string out;  // the warnings Collect wrote
};

// Runs Collect with its warnings written to a temporary file.
Collected CollectCapturing(const config::Config& cfg) {
  // The stream only supplies the descriptor at first; the warnings go out through LineWriter, and
  // the stream is read once Collect has returned.
  std::FILE* tmp = std::tmpfile();
  EXPECT_NE(tmp, nullptr);
  base::LineWriter out(::fileno(tmp));
  // The temporary Collector keeps pointers to cfg and out, so it has to be gone before either of
  // them; here it ends with this statement.
  Collected got{.metrics = New(cfg, out).Collect()};
  // Stream and descriptor share one file offset, which any warning has moved to the end. Without
  // going back to the start, the loop below would read nothing.
  std::rewind(tmp);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) got.out.append(buf, n);
  std::fclose(tmp);
  return got;
}

TEST(CollectTest, NothingEnabledReadsNothing) {
  // Any reading over an empty proc tree would print a warning.
  TempDir proc;
  ScopedEnv env("HOST_PROC", proc.path());
  // The two clock readings have whole-second resolution like the timestamp itself, so the bounds
  // must be inclusive: all three are usually equal.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  const Collected got = CollectCapturing(Off());
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.metrics.NodeName, "web-01");
  EXPECT_GE(got.metrics.Timestamp, before);
  EXPECT_LE(got.metrics.Timestamp, after);
  Metrics rest = got.metrics;
  rest.Timestamp = 0;
  EXPECT_EQ(rest, Metrics{.NodeName = "web-01"});
}

TEST(CollectTest, EveryGroupFailsAndWarnsInOrder) {
  TempDir proc;
  // The trailing slash is deliberate: the expected messages have a single slash before "meminfo"
  // and "net/dev", so joining the paths must not double it.
  ScopedEnv env("HOST_PROC", proc.path() + "/");
  config::Config cfg = Off();
  cfg.CollectCPU = cfg.CollectMemory = cfg.CollectDisk = cfg.CollectNetwork = true;
  // Two unreadable mounts give three warnings: getDiskPercent prints one for each path, then fails
  // as a whole, and Collect reports that failure too.
  cfg.DiskMountPoints = {"/nonexistent-a", "/nonexistent-b"};
  const auto start = std::chrono::steady_clock::now();
  const Collected got = CollectCapturing(cfg);
  // The missing stat file is found out only after the sample's wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // The whole text is compared, which pins the order CPU, memory, disk, network as well as the
  // wording. The missing stat file shows up as "no CPU data" rather than as an open error, unlike
  // the missing meminfo and net/dev.
  EXPECT_EQ(got.out,
            "Warning: failed to get CPU stats: no CPU data\n"
            "Warning: failed to get memory stats: open " +
                proc.path() +
                "/meminfo: no such file or directory\n"
                "Warning: failed to get disk usage for /nonexistent-a: no such file or directory\n"
                "Warning: failed to get disk usage for /nonexistent-b: no such file or directory\n"
                "Warning: failed to get disk stats: no disk mounts available\n"
                "Warning: failed to get network stats: open " +
                proc.path() + "/net/dev: no such file or directory\n");
  Metrics rest = got.metrics;
  rest.Timestamp = 0;
  EXPECT_EQ(rest, Metrics{.NodeName = "web-01"});
}

// Serves a named pipe as the stat file: the n-th open of it reads the n-th
// text. Each text must end in a line feed; the reader stops there, and only
// once it has closed the pipe is the next text offered, so each open gets
// exactly its own text.
class StatPipe {
 public:
  // The pipe is made before the thread starts, so the path exists by the time the constructor
  // returns and a reader may open it. If mkfifo fails, no thread is started and the destructor has
  // nothing to join.
  StatPipe(const std::string& path, std::vector<std::string> texts) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << path << ": " << errno;
      return;
    }
    // The thread holds this and uses path_, so the object must stay where it is until the join.
    // The texts are moved into the lambda and belong to the thread.
    thread_ = std::thread([this, texts = std::move(texts)] {
      for (const std::string& text : texts) Serve(text);
    });
  }
  // Joining is required: destroying a std::thread that is still joinable ends the program. The
  // wait is bounded because Serve gives up after about ten seconds for each text.
  ~StatPipe() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Serve(const std::string& text) {
    // One deadline covers both waits, for a reader to arrive and for it to leave, so a collector
    // that never opens the file fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int fd;
    // Without O_NONBLOCK the open would wait for a reader forever; with it,
    // it fails until a reader has the pipe open.
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      // ENXIO is what a non-blocking, write-only open of a pipe gives while nobody reads it, so
      // only that error is worth retrying. Another error fails at once.
      if (errno != ENXIO || std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "no reader opened " << path_;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The texts are a few dozen bytes, well below what a pipe holds, so the non-blocking
    // descriptor takes them without waiting for the reader.
    EXPECT_TRUE(base::WriteAll(fd, text));
    // The write end reports an error once no reader holds the pipe.
    pollfd p{.fd = fd, .events = 0, .revents = 0};
    // POLLERR is reported without being asked for, which is why events is 0. The 100 ms timeout
    // only sets how often the deadline is looked at again.
    while ((p.revents & POLLERR) == 0 && std::chrono::steady_clock::now() < give_up) {
      ::poll(&p, 1, 100);
    }
    EXPECT_NE(p.revents & POLLERR, 0) << "the reader kept " << path_ << " open";
    ::close(fd);
  }

  std::string path_;
  std::thread thread_;
};

TEST(CollectTest, CPUFromTwoSamples) {
  // In "half" the counters sum to 1000 and then 1400, and 200 of the 400 new ticks are idle, so
  // the result is 50. In "busy beyond total" the sum grows by 100 but the busy part by 300, and
  // the result is held at 100. A line with six counters, or with "nan" among them, yields no
  // sample; the "0 != 1" and "1 != 0" in the messages are the numbers of samples found in the
  // first and second reading.
  const struct {
    std::string_view name;
    std::string first, second;
    double want;
    std::string_view out;
  } cases[] = {
      {"nothing moved", "cpu 100 0 100 700 100 0 0 0 0 0\n", "cpu 100 0 100 700 100 0 0 0 0 0\n", 0,
       ""},
      {"busy moved, total did not", "cpu 100 0 0 100 0 0 0\n", "cpu 200 0 0 0 0 0 0\n", 100, ""},
      {"half", "cpu 100 0 100 700 100 0 0 0 0 0\nintr 1\n",
       "cpu 200 0 200 900 100 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0\n", 50, ""},
      {"busy beyond total", "cpu 100 0 0 300 0 0 0\n", "cpu 400 0 0 100 0 0 0\n", 100, ""},
      {"only six counters", "cpu 1 2 3 4 5 6\n", "cpu 1 2 3 4 5 6\n", 0,
       "Warning: failed to get CPU stats: no CPU data\n"},
      {"first sample missing", "intr 1 2 3 4 5 6 7\n", "cpu 1 2 3 4 5 6 7\n", 0,
       "Warning: failed to get CPU stats: received two CPU counts: 0 != 1\n"},
      {"second sample missing", "cpu 1 2 3 4 5 6 7\n", "cpu 1 2 nan 4 5 6 7\n", 0,
       "Warning: failed to get CPU stats: received two CPU counts: 1 != 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir proc;
    ScopedEnv env("HOST_PROC", proc.path());
    // Declared after proc and env, so it is destroyed first: the serving thread has ended before
    // the directory object goes away.
    StatPipe pipe(proc.File("stat"), {c.first, c.second});
    config::Config cfg = Off();
    cfg.CollectCPU = true;
    const Collected got = CollectCapturing(cfg);
    // A failed reading leaves the field at zero, so the cases with a warning want 0 just as
    // "nothing moved" does; only the text tells them apart.
    EXPECT_DOUBLE_EQ(got.metrics.CPUPercent, c.want);
    EXPECT_EQ(got.out, c.out);
  }
}

TEST(CollectTest, MemoryFromFixtures) {
  const struct {
    std::string_view fixture;
    double want;
    std::string out;
  } cases[] = {
      {"example", 50, ""},
      {"malformed", 75, ""},
      {"bad-memtotal", 0,
       "Warning: failed to get memory stats: " + Fixture("bad-memtotal") +
           "/meminfo: MemTotal: invalid number \"lots\"\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HOST_PROC", Fixture(c.fixture));
    config::Config cfg = Off();
    cfg.CollectMemory = true;
    const Collected got = CollectCapturing(cfg);
    // Exact comparison works because 0, 50 and 75 have exact binary forms. A new fixture with a
    // percentage such as 33.3 would need a tolerance.
    EXPECT_EQ(got.metrics.RAMPercent, c.want) << c.fixture;
    EXPECT_EQ(got.out, c.out) << c.fixture;
  }
}

TEST(CollectTest, NetworkFromFixtures) {
  // With no names given, the example tree totals 1100 and 1200: 100 and 200 from eth0 plus 1000
  // and 1000 from eth1 and lo together. Names must match exactly, so "ETH0" and "eth0 " select
  // nothing, which gives zeros without a warning. The "wrap" totals of 1 come from a sum passing
  // 2^64, as 2^64-1 plus 2 would. One line that is too short fails the whole group.
  const struct {
    std::string_view fixture;
    std::vector<std::string> interfaces;
    std::uint64_t rx, tx;
    std::string out;
  } cases[] = {
      {"example", {}, 1100, 1200, ""},
      {"example", {"eth0"}, 100, 200, ""},
      {"example", {"eth0", "eth0"}, 100, 200, ""},
      {"example", {"ETH0", "eth0 ", ""}, 0, 0, ""},
      {"example", {"eth1", "lo"}, 1000, 1000, ""},
      {"malformed", {}, 100, 200, ""},
      {"wrap", {}, 1, 1, ""},
      {"short-net-line",
       {},
       0,
       0,
       "Warning: failed to get network stats: " + Fixture("short-net-line") +
           "/net/dev: line 3: eth0: 12 counters, want at least 13\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + ::testing::PrintToString(c.interfaces));
    ScopedEnv env("HOST_PROC", Fixture(c.fixture));
    config::Config cfg = Off();
    cfg.CollectNetwork = true;
    cfg.NetworkInterfaces = c.interfaces;
    const Collected got = CollectCapturing(cfg);
    EXPECT_EQ(got.metrics.NetRxBytes, c.rx);
    EXPECT_EQ(got.metrics.NetTxBytes, c.tx);
    EXPECT_EQ(got.out, c.out);
  }
}

// Blocks reserved for the superuser are left out of the total: with 100 blocks, 30 free and 20
// available, 70 are used and the result is 70 / 90, about 77.8. A file system without blocks, such
// as /proc, would divide zero by zero, hence the test for 0.
double StatvfsUsedPercent(const char* path) {
  struct statvfs st {};
  EXPECT_EQ(statvfs(path, &st), 0);
  const double used = static_cast<double>(st.f_blocks - st.f_bfree);
  const double avail = static_cast<double>(st.f_bavail);
  return used + avail == 0 ? 0 : used / (used + avail) * 100;
}

TEST(CollectTest, DiskTakesTheFullestReadableMount) {
  constexpr std::string_view kMissingWarning =
      "Warning: failed to get disk usage for /nonexistent-harrowlark: no such file or directory\n";
  // The root file system is listed both last and first, so neither "first wins" nor "last wins"
  // would pass. /proc can be read but has no blocks, so alone it gives 0 without a warning. The
  // summary warning appears only when no mount at all could be read.
  const struct {
    std::vector<std::string> mounts;
    bool want_root;  // the result is "/"'s percentage, else 0
    std::string out;
  } cases[] = {
      {{"/proc", "/nonexistent-harrowlark", "/"}, true, std::string(kMissingWarning)},
      {{"/", "/nonexistent-harrowlark", "/proc"}, true, std::string(kMissingWarning)},
      {{"/proc"}, false, ""},
      {{"/nonexistent-harrowlark", ""},
       false,
       std::string(kMissingWarning) +
           "Warning: failed to get disk usage for : no such file or directory\n"
           "Warning: failed to get disk stats: no disk mounts available\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.mounts));
    config::Config cfg = Off();
    cfg.CollectDisk = true;
    cfg.DiskMountPoints = c.mounts;
    const double before = StatvfsUsedPercent("/");
    const Collected got = CollectCapturing(cfg);
    const double after = StatvfsUsedPercent("/");
    if (c.want_root) {
      // Other processes may write to the disk between the readings, in either direction, so the
      // result is held between the lower and the higher one with a tenth of a point to spare.
      EXPECT_GE(got.metrics.DiskPercent, std::min(before, after) - 0.1);
      EXPECT_LE(got.metrics.DiskPercent, std::max(before, after) + 0.1);
    } else {
      EXPECT_EQ(got.metrics.DiskPercent, 0);
    }
    EXPECT_EQ(got.out, c.out);
  }
}

// The byte counters of every interface, summed from sysfs.
struct SysfsBytes {
  std::uint64_t rx = 0, tx = 0;
};
SysfsBytes SysfsNetBytes() {
  SysfsBytes sum;
  for (const auto& dev : std::filesystem::directory_iterator("/sys/class/net")) {
    // Each file name is paired with the address of the total it feeds, so one loop body handles
    // both directions.
    for (auto [name, total] : {std::pair{"rx_bytes", &sum.rx}, std::pair{"tx_bytes", &sum.tx}}) {
      std::ifstream in(dev.path() / "statistics" / name);
      std::uint64_t n = 0;
      EXPECT_TRUE(in >> n) << dev.path();
      *total += n;
    }
  }
  return sum;
}

TEST(CollectTest, LiveMachineAgreesWithOtherReadings) {
  // An empty HOST_PROC means /proc.
  ScopedEnv env("HOST_PROC", "");
  config::Config cfg = Off();
  cfg.CollectCPU = cfg.CollectMemory = cfg.CollectDisk = cfg.CollectNetwork = true;
  struct sysinfo mem {};
  ASSERT_EQ(sysinfo(&mem), 0);
  const double disk_before = StatvfsUsedPercent("/");
  const SysfsBytes net_before = SysfsNetBytes();
  // Declared outside the inner block because the results are needed after the spinning threads
  // have been stopped.
  Collected got;
  harrowlark::testing::BusyShares cpu;
  {
    // Every processor kept busy by a thread of ours for the whole sample.
    harrowlark::testing::Spinners spinners(harrowlark::testing::OnlineCPUs());
    // The collection runs inside the measurement, so both look at nearly the same stretch of time.
    cpu = harrowlark::testing::MeasureBusyShares([&] { got = CollectCapturing(cfg); });
  }
  const double disk_after = StatvfsUsedPercent("/");
  const SysfsBytes net_after = SysfsNetBytes();
  EXPECT_EQ(got.out, "");
  const Metrics& m = got.metrics;
  // The counters move in hundredths of a second, a few in a 100 ms sample.
  EXPECT_GE(m.CPUPercent, cpu.own - 15);
  // One tick is a tenth of a processor's 100 ms sample, so on a single processor one tick more or
  // less moves the result by 10 points. The margin of 15 allows for that.
  EXPECT_LE(m.CPUPercent, cpu.by_idle_time + 15);
  // Used memory leaves out at least what sysinfo calls free and buffers.
  const double unused = static_cast<double>(mem.freeram) + static_cast<double>(mem.bufferram);
  EXPECT_GT(m.RAMPercent, 0);  // a running system uses some memory
  // The unit that sysinfo counts in cancels out in the ratio. The extra point allows for memory
  // that is freed between the sysinfo call and the collection.
  EXPECT_LE(m.RAMPercent, (1 - unused / static_cast<double>(mem.totalram)) * 100 + 1);
  EXPECT_GE(m.DiskPercent, std::min(disk_before, disk_after) - 0.1);
  EXPECT_LE(m.DiskPercent, std::max(disk_before, disk_after) + 0.1);
  // These counters are cumulative, so the value must lie between the two outside readings, and no
  // margin is needed.
  EXPECT_GE(m.NetRxBytes, net_before.rx);
  EXPECT_LE(m.NetRxBytes, net_after.rx);
  EXPECT_GE(m.NetTxBytes, net_before.tx);
  EXPECT_LE(m.NetTxBytes, net_after.tx);
}

}  // namespace
}  // namespace harrowlark::collector
