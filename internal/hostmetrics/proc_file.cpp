#include "internal/hostmetrics/proc_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace harrowlark::hostmetrics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kFifoPatience{1};

}  // namespace

ProcFile::ProcFile(const std::string& path)
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer, for ever if none comes. It changes nothing for other files.
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)),
      deadline_(Clock::now() + kFifoPatience) {
  if (!fd_.valid()) open_error_ = errno;
}

bool ProcFile::IsFifo() {
  if (fifo_ < 0) {
    struct stat st {};
    fifo_ = fd_.valid() && ::fstat(fd_.get(), &st) == 0 && S_ISFIFO(st.st_mode) ? 1 : 0;
  }
  return fifo_ == 1;
}

ssize_t ProcFile::Read(char* buf, std::size_t n) {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buf, n);
    if (got > 0) {
      waited_for_writer_ = true;  // a writer has been there: 0 from now on is the end
      return got;
    }
    if (got < 0 && errno == EINTR) continue;
    // Only a FIFO gets here without its data: EAGAIN while its writer has
    // nothing more yet, 0 before any writer has come (or after the last left).
    const bool wait = (got < 0 && errno == EAGAIN) || (got == 0 && !waited_for_writer_ && IsFifo());
    if (!wait) return got;
    waited_for_writer_ = true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Readable once data or the end comes; a FIFO that has never had a
    // writer stays unreadable until one comes.
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (ready < 0 && errno != EINTR) return -1;
  }
}

base::Result<std::string> ReadProcFile(const std::string& path) {
  ProcFile file(path);
  if (file.open_error() != 0)
    return base::Fail(base::Error::FromErrno("open " + path, file.open_error()));
  const auto too_large = [&] {
    return base::Fail("read " + path + ": larger than " + std::to_string(kMaxProcFileBytes) +
                      " bytes");
  };
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = file.Read(buf, sizeof buf);
    if (n < 0 && errno == ETIMEDOUT) {
      return base::Fail("read " + path + ": no data within " +
                        std::to_string(kFifoPatience.count()) + "s");
    }
    if (n < 0) return base::Fail(base::Error::FromErrno("read " + path, errno));
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > kMaxProcFileBytes) return too_large();
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace harrowlark::hostmetrics
