#include "internal/base/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace harrowlark::base {
namespace {

using harrowlark::testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileTest, ReadErrorsNameThePathAndTheReason) {
  TempDir dir;
  const auto missing = ReadFile(dir.File("nope.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + dir.File("nope.json") + ": no such file or directory");
  const auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(), "read " + dir.path() + ": is a directory");
}

TEST(FileTest, ReadsLargeFilesWhole) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, 'x');
  big[big.size() - 1] = '\0';
  const auto got = ReadFile(dir.Write("big", big));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
}

TEST(FileTest, WriteCreatesWithModeAndKeepsAnExistingFilesMode) {
  TempDir dir;
  const mode_t old_mask = umask(022);
  const std::string fresh = dir.File("fresh");
  ASSERT_TRUE(WriteFile(fresh, "abc", 0644));
  EXPECT_EQ(ModeOf(fresh), 0644u);

  const std::string existing = dir.Write("existing", "a much longer previous content");
  ASSERT_EQ(chmod(existing.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(existing, "new", 0644));
  EXPECT_EQ(ModeOf(existing), 0600u);
  EXPECT_EQ(dir.Read("existing"), "new");
  umask(old_mask);

  const auto failed = WriteFile(dir.File("no/such/dir"), "x", 0644);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "open " + dir.File("no/such/dir") + ": no such file or directory");
}

}  // namespace
}  // namespace harrowlark::base
