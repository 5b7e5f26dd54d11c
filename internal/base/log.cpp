#include "internal/base/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace harrowlark::base {

bool LineWriter::Write(std::string_view data) {
  using Clock = std::chrono::steady_clock;
  const std::lock_guard lock(mu_);
  const auto deadline = Clock::now() + std::chrono::nanoseconds(patience_.ns);
  while (!data.empty()) {
    int wait_ms = 0;
    if (!stalled_) {
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0,
          1 << 30));
    }
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) {
      stalled_ = true;
      errno = EAGAIN;
      return false;
    }
    if ((p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return false;
    }
    // With room reported, a pipe takes PIPE_BUF bytes without blocking; an
    // error or hang-up is left for the write to report (EPIPE, ...).
    const ssize_t n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  stalled_ = false;
  return true;
}

bool LineWriter::stalled() const {
  const std::lock_guard lock(mu_);
  return stalled_;
}

void Logger::Print(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n)).append(message);
  if (line.back() != '\n') line += '\n';
  out_.Write(line);  // a log line that cannot be written has nowhere else to go
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

Logger& Log() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

LineWriter& Stdout() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

}  // namespace harrowlark::base
