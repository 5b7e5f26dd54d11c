/*
 * Checks the mount table parser, the choice of paths that statfs may be asked about in place, and
 * the watch that reports table changes. The parser and the choice are tested mainly on one fixed
 * table, so their results do not depend on the machine. The watch is tested on the kernel's own
 * table by mounting and unmounting a tmpfs, and once on a path that cannot be opened.
 */
#include "internal/hostmetrics/mounts.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace harrowlark::hostmetrics {
namespace {

using harrowlark::testing::TempDir;

// Fourteen lines, of which the last two have no " - " separator and must be dropped. Two mount
// points occur twice: /data with different types, where the order decides, and /tmp with the same
// type.
constexpr std::string_view kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "24 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=8g\n"
    "25 22 8:2 / /home rw,relatime shared:3 - xfs /dev/sda2 rw\n"
    "26 22 0:40 / /mnt/nfs rw,relatime shared:4 - nfs4 srv:/export rw,vers=4.2\n"
    "27 26 8:3 / /mnt/nfs/local rw shared:5 - ext4 /dev/sda3 rw\n"
    "28 22 0:41 / /srv/my\\040data rw - tmpfs tmpfs rw\n"
    "29 22 0:42 / /data rw - ext4 /dev/sdb1 rw\n"
    "30 29 0:43 / /data rw - fuse.sshfs host:/ rw\n"
    "31 22 0:44 / /scratch rw - btrfs /dev/sdc rw\n"
    "32 22 0:45 / /tmp rw - tmpfs tmpfs rw\n"
    "33 22 0:46 / /tmp rw - tmpfs tmpfs rw\n"
    "not a mount line\n"
    "34 22 0:47 / /broken rw no separator\n";

TEST(MountsTest, ParseMountinfo) {
  const std::vector<MountEntry> got = ParseMountinfo(kTable);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0].point, "/");
  EXPECT_EQ(got[0].type, "ext4");
  EXPECT_EQ(got[4].type, "nfs4");
  // The table writes the blank as the octal escape \040; the entry holds the plain character, so
  // it compares equal to a path as a caller would write it.
  EXPECT_EQ(got[6].point, "/srv/my data");
  EXPECT_EQ(got[8].type, "fuse.sshfs");
}

TEST(MountsTest, InPlaceOnlyWhereEveryFileSystemOnTheWayAnswersFromMemory) {
  const std::vector<MountEntry> table = ParseMountinfo(kTable);
  const struct {
    std::string_view path;
    bool in_place;
  } cases[] = {
      {"/", true},
      {"/home", true},
      {"/proc", true},
      {"/dev", true},
      {"/tmp", true},
      {"/srv/my data", true},
      {"/mnt/nfs", false},        // a network file system
      {"/mnt/nfs/local", false},  // local, but looked up on the network one
      {"/data", false},           // FUSE mounted over ext4: the last one counts
      {"/scratch", false},        // not a type known to answer from memory
      {"/home/user", false},      // not a mount point: its lookup could lead anywhere
      {"/home/", false},          // only as the table writes it
      {"//home", false},
      {"home", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StatfsInPlace(table, c.path), c.in_place) << c.path;
  // A table without the root mount decides nothing in place below it.
  EXPECT_FALSE(StatfsInPlace(ParseMountinfo("25 22 8:2 / /home rw - xfs /dev/sda2 rw\n"), "/home"));
}

TEST(MountsTest, WatchSeesAMountAndItsEnd) {
  TempDir dir;
  MountWatch watch("/proc/self/mountinfo");
  ASSERT_TRUE(watch.valid());
  // Uses up whatever changed between the open and here, so that the next true can be put down to
  // the mount below.
  watch.Changed();
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount here (needs root)";
  }
  EXPECT_TRUE(watch.Changed());
  auto table = watch.Read();
  ASSERT_TRUE(table) << table.error().Text();
  bool seen = false;
  for (const MountEntry& m : *table) seen |= m.point == dir.path() && m.type == "tmpfs";
  EXPECT_TRUE(seen);
  ASSERT_EQ(::umount(dir.path().c_str()), 0);
  // The call after the mount already took that change, so this true comes from the unmount.
  EXPECT_TRUE(watch.Changed());
}

// With nothing to poll, Changed answers true rather than claim that an old table still holds, and
// Read gives an error instead of an empty table.
TEST(MountsTest, WithoutATableNothingIsWatched) {
  MountWatch watch("/nonexistent-harrowlark/mountinfo");
  EXPECT_FALSE(watch.valid());
  EXPECT_TRUE(watch.Changed());
  EXPECT_FALSE(watch.Read());
}

}  // namespace
}  // namespace harrowlark::hostmetrics
