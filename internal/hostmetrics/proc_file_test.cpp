#include "internal/hostmetrics/proc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "tests/support/tempdir.h"

namespace harrowlark::hostmetrics {
namespace {

using harrowlark::testing::TempDir;

// What may stand in a proc file's place: every read ends within its bound,
// and none takes more than the limit into memory.
TEST(ProcFileTest, ReadsWithoutWaitingLongAndWithinTheLimit) {
  TempDir dir;
  const std::string small = dir.Write("small", "MemTotal: 1 kB\n");
  const std::string fifo = dir.File("fifo");  // no writer will ever come
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.Write("huge", "");
  ASSERT_EQ(truncate(huge.c_str(), std::int64_t{64} << 30), 0);  // sparse: takes no space
  const std::string over = dir.Write("over", std::string(kMaxProcFileBytes + 1, 'x'));
  const std::string limit = std::to_string(kMaxProcFileBytes);
  const struct {
    std::string path;
    std::string want;  // the content, or the error's text
    bool ok;
  } cases[] = {
      {small, "MemTotal: 1 kB\n", true},
      {fifo, "read " + fifo + ": no data within 1s", false},
      {dir.path(), "read " + dir.path() + ": is a directory", false},
      {dir.File("missing"), "open " + dir.File("missing") + ": no such file or directory", false},
      {huge, "read " + huge + ": larger than " + limit + " bytes", false},
      {over, "read " + over + ": larger than " + limit + " bytes", false},
      {"/dev/zero", "read /dev/zero: larger than " + limit + " bytes", false},
  };
  for (const auto& c : cases) {
    const auto got = ReadProcFile(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want) << c.path;
  }
  const std::string at_limit = dir.Write("at-limit", std::string(kMaxProcFileBytes, 'x'));
  EXPECT_EQ(ReadProcFile(at_limit).value_or("").size(), kMaxProcFileBytes);
}

// A FIFO is still read as a file when its writer comes soon enough, even
// after the reader has opened it.
TEST(ProcFileTest, AFifoWhoseWriterComesIsRead) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd;
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until the reader is there
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    base::WriteAll(fd, "cpu 1 2 ");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    base::WriteAll(fd, "3\n");
    ::close(fd);
  });
  const auto got = ReadProcFile(fifo);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "cpu 1 2 3\n");
}

}  // namespace
}  // namespace harrowlark::hostmetrics
