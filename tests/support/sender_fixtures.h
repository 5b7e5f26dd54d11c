// Helpers shared by the sender's tests.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/config/config.h"

namespace harrowlark::sender::fixtures {

inline constexpr char kToken[] = "tok-0123456789abcdef";
inline constexpr char kDate[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A configuration with short retry waits, for a server at url.
inline config::Config TestConfig(std::string url) {
  config::Config c;
  c.NodeName = "web-01";
  c.ServerURL = std::move(url);
  c.Token = kToken;
  c.TimeoutSec = 5;
  c.Timeout = base::Duration::Seconds(5);
  c.RetryMaxAttempts = 4;
  c.RetryBaseMs = 1;  // short waits keep the tests fast
  c.RetryMaxMs = 1000;
  c.RetryJitterMs = 0;
  c.RetryOn5xx = true;
  return c;
}

// Collects the lines of a Logger in a memory file, date prefix checked and
// removed.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)), logger_(fd_) {}
  ~LogCapture() { close(fd_); }
  base::Logger& logger() { return logger_; }

  std::string Text() const {
    struct stat st {};
    fstat(fd_, &st);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(pread(fd_, text.data(), text.size(), 0), st.st_size);
    return text;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      EXPECT_THAT(line, ::testing::ContainsRegex(std::string("^") + kDate));
      lines.push_back(line.substr(std::min<std::size_t>(20, line.size())));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  void Clear() {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }

 private:
  int fd_;
  base::Logger logger_;
};

}  // namespace harrowlark::sender::fixtures
