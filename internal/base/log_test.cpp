#include "internal/base/log.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harrowlark::base {
namespace {

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(LoggerTest, OneDatedLinePerCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Logger log(fds[1]);
    log.Print("Running once...");
    log.Print("already ends\n");
    log.Print("");
  }
  close(fds[1]);
  const std::string out = Drain(fds[0]);
  close(fds[0]);
  EXPECT_THAT(out,
              ::testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Running once\\.\\.\\.\n"
                  "[0-9/]{10} [0-9:]{8} already ends\n"
                  "[0-9/]{10} [0-9:]{8} \n"));
}

TEST(LoggerDeathTest, FatalWritesTheLineAndExitsOne) {
  EXPECT_EXIT(Log().Fatal("Failed to load config: boom"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} Failed to load config: boom\n$");
}

}  // namespace
}  // namespace harrowlark::base
