/*
 * Checks the disk arithmetic on made-up block counts, then the reader on paths of the running
 * system. The arithmetic is pure, so its cases compare exact byte counts. The reader is tested
 * through its failures, through /proc, and through statvfs on the root, the one figure that can
 * move while the test runs.
 */
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "internal/hostmetrics/hostmetrics.h"

namespace harrowlark::hostmetrics {
namespace {

// In the reserved case 70 of 100 two-byte blocks are used and 10 are available: 140 / (140 + 20)
// is 87.5 percent, and the 20 blocks between bfree and bavail drop out of both sides.
TEST(DiskTest, ComputeDiskUsage) {
  const struct {
    std::string_view name;
    std::uint64_t blocks, bfree, bavail, bsize;
    DiskUsage want;
  } cases[] = {
      {"forty percent", 100, 60, 60, 4096, {40 * 4096, 60 * 4096, 40}},
      {"seventy-five percent", 8, 2, 2, 1, {6, 2, 75}},
      {"reserved blocks are neither used nor available", 100, 30, 10, 2, {140, 20, 87.5}},
      {"no blocks at all", 0, 0, 0, 4096, {0, 0, 0}},
      {"full to the last unreserved block", 100, 5, 0, 512, {95 * 512, 0, 100}},
      {"empty", 100, 100, 100, 1024, {0, 100 * 1024, 0}},
  };
  for (const auto& c : cases) {
    const DiskUsage got = ComputeDiskUsage(c.blocks, c.bfree, c.bavail, c.bsize);
    EXPECT_EQ(got.used, c.want.used) << c.name;
    EXPECT_EQ(got.available, c.want.available) << c.name;
    EXPECT_DOUBLE_EQ(got.used_percent, c.want.used_percent) << c.name;
  }
}

TEST(DiskTest, ErrorsAreTheSystemsReason) {
  // The explicit length keeps the NUL inside the last path; built from the bare literal, the
  // string would end at "/" and the reading would succeed.
  const struct {
    std::string path;
    std::string_view error;
  } cases[] = {
      {"/nonexistent-harrowlark-mount", "no such file or directory"},
      {"", "no such file or directory"},
      {"/proc/self/status/x", "not a directory"},
      {std::string("/\0/nonexistent", 15), "invalid argument"},
  };
  for (const auto& c : cases) {
    auto got = ReadDiskUsage(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.error) << c.path;
  }
}

TEST(DiskTest, ProcReportsNoBlocksAndReadsZero) {
  auto got = ReadDiskUsage("/proc");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->used, 0u);
  EXPECT_EQ(got->available, 0u);
  EXPECT_EQ(got->used_percent, 0);
}

// The block size is left out because it cancels in the ratio.
double StatvfsUsedPercent(const char* path) {
  struct statvfs st {};
  EXPECT_EQ(statvfs(path, &st), 0);
  const double used = static_cast<double>(st.f_blocks - st.f_bfree);
  const double avail = static_cast<double>(st.f_bavail);
  return used + avail == 0 ? 0 : used / (used + avail) * 100;
}

TEST(DiskTest, RootAgreesWithStatvfs) {
  const double before = StatvfsUsedPercent("/");
  auto got = ReadDiskUsage("/");
  const double after = StatvfsUsedPercent("/");
  ASSERT_TRUE(got) << got.error().Text();
  // Others may write to the disk meanwhile, but not a tenth of a percent.
  EXPECT_GE(got->used_percent, std::min(before, after) - 0.1);
  EXPECT_LE(got->used_percent, std::max(before, after) + 0.1);
}

}  // namespace
}  // namespace harrowlark::hostmetrics
