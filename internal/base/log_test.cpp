#include "internal/base/log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

// Fills the pipe's write end until it takes nothing more.
void Fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

// Reads what the pipe holds now.
std::string Take(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out = Drain(fd);
  fcntl(fd, F_SETFL, flags);
  return out;
}

TEST(LineWriterTest, AReaderThatStopsCostsOneWaitAndLinesResumeWhenItReads) {
  // Lines longer than PIPE_BUF too: a blocking pipe would hold their write
  // until the reader made room for all of them.
  for (const std::size_t size : {std::size_t{20}, std::size_t{20000}}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fill(fds[1]);
    LineWriter w(fds[1], Duration::Milliseconds(50));
    const std::string line = std::string(size - 1, 'l') + "\n";
    EXPECT_FALSE(w.Write(line));  // dropped after a wait
    EXPECT_TRUE(w.stalled());
    EXPECT_FALSE(w.Write(line));  // dropped at once
    EXPECT_TRUE(w.stalled());
    Take(fds[0]);
    EXPECT_TRUE(w.Write(line));
    EXPECT_FALSE(w.stalled());
    EXPECT_EQ(Take(fds[0]), line);
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(LineWriterTest, ALongLineGoesOutInOneWrite) {
  // Each write is one packet of its own here, so a split line would show.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  const std::string line = std::string(3 * PIPE_BUF, 'w') + "\n";
  EXPECT_TRUE(LineWriter(fds[0]).Write(line));
  std::string got(line.size() + 1, '\0');
  EXPECT_EQ(recv(fds[1], got.data(), got.size(), 0), static_cast<ssize_t>(line.size()));
  close(fds[0]);
  close(fds[1]);
}

TEST(LineWriterTest, LongTextReachesAReaderWhole) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  std::thread reader([&] { got = Drain(fds[0]); });
  const std::string text(300000, 'y');  // several pipe buffers
  EXPECT_TRUE(LineWriter(fds[1]).Write(text));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace harrowlark::base
