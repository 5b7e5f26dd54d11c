/*
 * Turns signals and time into two descriptors and waits for both in one poll, so cycles and
 * shutdown run one after the other on the calling thread. RunLoop runs a cycle, then Wait picks
 * the next event and takes it from its source; a tick leads to another cycle, a signal to
 * shutdown. Both descriptors are non-blocking, so a Take with nothing pending returns at once.
 */
#include "internal/agent/loop.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace harrowlark::agent {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Reads one byte without waiting; if the kernel has none to give yet, the low bit of the clock's
// seconds decides.
bool RandomBit() {
  unsigned char b = 0;
  if (getrandom(&b, 1, GRND_NONBLOCK) != 1) b = static_cast<unsigned char>(std::time(nullptr));
  return (b & 1) != 0;
}

}  // namespace

base::Result<SignalQueue> SignalQueue::New() {
  const sigset_t set = StopSignals();
  sigset_t old_mask;
  // Fails only for an invalid argument.
  pthread_sigmask(SIG_BLOCK, &set, &old_mask);
  base::Fd fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return base::Fail(base::Error::FromErrno("signalfd", err));
  }
  return SignalQueue(std::move(fd), old_mask);
}

SignalQueue::~SignalQueue() {
  if (!fd_.valid()) return;  // moved from
  // Pending signals are drained first: unblocking one that is still queued would deliver it at
  // once, and its default action ends the process.
  while (Take() != 0) {
  }
  fd_.reset();
  if (!keep_blocked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

int SignalQueue::Take() {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == sizeof info) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

base::Result<Ticker> Ticker::New(base::Duration period) {
  base::Fd fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno("timerfd_create", errno));
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec step{static_cast<time_t>(period.ns / 1'000'000'000),
                      static_cast<long>(period.ns % 1'000'000'000)};
  // An absolute start plus a fixed step keeps the grid. With 5.7 s on the clock and a 600 ms
  // period the nanoseconds add up to 1.3 billion, so one second is carried and the first tick
  // falls at 6.3 s.
  timespec first{now.tv_sec + step.tv_sec, now.tv_nsec + step.tv_nsec};
  if (first.tv_nsec >= 1'000'000'000) first.tv_sec += 1, first.tv_nsec -= 1'000'000'000;
  const itimerspec schedule{.it_interval = step, .it_value = first};
  if (timerfd_settime(fd.get(), TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno("timerfd_settime", errno));
  }
  return Ticker(std::move(fd));
}

bool Ticker::Take() {
  std::uint64_t expirations = 0;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
    // The read yields the number of expirations since the last one and resets it, so two missed
    // periods still count as one tick.
    if (n == sizeof expirations) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

Event Wait(SignalQueue& signals, Ticker& ticker) {
  for (;;) {
    pollfd fds[2] = {{ticker.fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR: nothing taken yet
    const bool tick = (fds[0].revents & POLLIN) != 0;
    const bool signal = (fds[1].revents & POLLIN) != 0;
    if (tick && (!signal || RandomBit())) {
      if (ticker.Take()) return Event::kTick;
    } else if (signal) {
      if (signals.Take() != 0) return Event::kSignal;
    }
  }
}

base::Result<void> RunLoop(base::Duration interval, SignalQueue& signals,
                           const std::function<void()>& cycle,
                           const std::function<void()>& shutdown) {
  base::Result<Ticker> ticker = Ticker::New(interval);
  if (!ticker) return base::Fail(ticker.error());
  cycle();
  while (Wait(signals, *ticker) == Event::kTick) cycle();
  shutdown();
  ticker->Stop();
  return {};
}

}  // namespace harrowlark::agent
