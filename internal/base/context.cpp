#include "internal/base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace harrowlark::base {

Result<Context> Context::New() {
  Fd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return Fail(Error::FromErrno("eventfd", errno));
  return Context(std::move(fd));
}

void Context::Cancel() {
  if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  // The counter only grows once, so this write cannot block or overflow.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

Result<void> Context::Err() const {
  if (Canceled()) return Fail(Error::Canceled());
  return {};
}

Result<void> Context::Sleep(Duration d) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::nanoseconds(d.ns);
  for (;;) {
    if (Canceled()) return Fail(Error::Canceled());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR) return {};  // cannot wait on the descriptor: the time is up
  }
}

}  // namespace harrowlark::base
