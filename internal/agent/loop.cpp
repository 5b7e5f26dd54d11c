#include "internal/agent/loop.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The one failure left at these calls is running out of descriptors or
// memory at start-up, where the agent cannot run anyway.
void Check(bool ok, const char* what) {
  if (!ok) {
    const std::string line =
        std::string("harrowlark: ") + what + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
  }
}

bool RandomBit() {
  unsigned char b = 0;
  if (getrandom(&b, 1, GRND_NONBLOCK) != 1) b = static_cast<unsigned char>(std::time(nullptr));
  return (b & 1) != 0;
}

}  // namespace

SignalQueue::SignalQueue() {
  const sigset_t set = StopSignals();
  Check(pthread_sigmask(SIG_BLOCK, &set, &old_mask_) == 0, "block signals");
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  Check(fd_ >= 0, "signalfd");
}

SignalQueue::~SignalQueue() {
  while (Take() != 0) {
  }
  ::close(fd_);
  if (!keep_blocked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

int SignalQueue::Take() {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == sizeof info) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

Ticker::Ticker(base::Duration period) {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  Check(fd_ >= 0, "timerfd_create");
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec step{static_cast<time_t>(period.ns / 1'000'000'000),
                      static_cast<long>(period.ns % 1'000'000'000)};
  timespec first{now.tv_sec + step.tv_sec, now.tv_nsec + step.tv_nsec};
  if (first.tv_nsec >= 1'000'000'000) first.tv_sec += 1, first.tv_nsec -= 1'000'000'000;
  const itimerspec schedule{.it_interval = step, .it_value = first};
  Check(timerfd_settime(fd_, TFD_TIMER_ABSTIME, &schedule, nullptr) == 0, "timerfd_settime");
}

Ticker::~Ticker() {
  if (fd_ >= 0) ::close(fd_);
}

bool Ticker::Take() {
  std::uint64_t expirations = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
    if (n == sizeof expirations) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void Ticker::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

void RunLoop(base::Duration interval, SignalQueue& signals, const std::function<void()>& cycle,
             const std::function<void()>& shutdown) {
  Ticker ticker(interval);
  cycle();
  while (Wait(signals, ticker) == Event::kTick) cycle();
  shutdown();
  ticker.Stop();
}

}  // namespace harrowlark::agent
