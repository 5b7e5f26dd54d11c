#include "internal/base/log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/base/fd.h"

namespace harrowlark::base {

namespace {

using Clock = std::chrono::steady_clock;

// Where the writes of one line go.
struct Sink {
  int fd;
  bool socket = false;          // sent with MSG_DONTWAIT
  std::size_t most = SIZE_MAX;  // the most that one write is handed
  Fd own;                       // a descriptor opened for this line only
};

// How a line of size bytes reaches fd in one write without blocking on it.
// A blocking pipe with room reported takes up to PIPE_BUF bytes at once
// without blocking (as does a terminal or a socket); a longer line would
// block there until the reader had made room for all of it. A socket is
// asked not to block for this send alone. A pipe or terminal is opened anew
// through /proc for this line: that description of the same file can be
// non-blocking without changing the one the descriptor shares with the
// process's parent. Only where that cannot be done does the line go out in
// pieces of PIPE_BUF bytes. Regular files never wait for a reader.
Sink SinkFor(int fd, std::size_t size) {
  Sink sink{.fd = fd};
  if (size <= PIPE_BUF) return sink;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || flags < 0 || (flags & O_NONBLOCK) != 0) return sink;
  if (S_ISSOCK(st.st_mode)) {
    sink.socket = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    sink.own.reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (sink.own.valid()) {
      sink.fd = sink.own.get();
    } else {
      sink.most = PIPE_BUF;
    }
  }
  return sink;
}

}  // namespace

bool LineWriter::AwaitRoom(int fd, Clock::time_point deadline) {
  for (;;) {
    int wait_ms = 0;
    if (!stalled_) {
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0,
          1 << 30));
    }
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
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
    // An error or hang-up is left for the write to report (EPIPE, ...).
    return true;
  }
}

bool LineWriter::Write(std::string_view data) {
  const std::lock_guard lock(mu_);
  const auto deadline = Clock::now() + std::chrono::nanoseconds(patience_.ns);
  const Sink sink = SinkFor(fd_, data.size());
  while (!data.empty()) {
    if (!AwaitRoom(sink.fd, deadline)) return false;
    const std::size_t size = std::min(data.size(), sink.most);
    const ssize_t n = sink.socket ? ::send(sink.fd, data.data(), size, MSG_DONTWAIT)
                                  : ::write(sink.fd, data.data(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Room reported but not there: a descriptor that is non-blocking of
      // its own, whose room another writer took meanwhile.
      if (errno == EAGAIN && !stalled_ && Clock::now() < deadline) continue;
      if (errno == EAGAIN) stalled_ = true;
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
