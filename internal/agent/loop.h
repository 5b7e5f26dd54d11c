// The run loop's waiting machinery: the captured stop signals, the
// fixed-phase ticker, and the one wait that serves them.
//
// Everything here runs on the driver's one thread. Each producer holds at
// most one pending item: a tick that falls while one is pending is dropped,
// and the first signal taken ends the loop.
#pragma once

#include <signal.h>

#include <functional>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace harrowlark::agent {

// Captures SIGINT and SIGTERM: from New on they no longer end the process
// but wait, pending, until the loop takes one. Blocking them must happen
// before any other thread exists, so that no thread is left for the kernel
// to deliver them to.
class SignalQueue {
 public:
  // Fails only when no descriptor is left ("signalfd: too many open files");
  // the signal mask is then as it was.
  static base::Result<SignalQueue> New();

  SignalQueue(SignalQueue&&) noexcept = default;
  SignalQueue& operator=(SignalQueue&&) = delete;
  // Drops whatever is still pending and restores the signal mask, unless
  // KeepBlocked was called. A queue moved from does nothing.
  ~SignalQueue();

  int fd() const { return fd_.get(); }
  // Takes one pending signal; returns its number, or 0 when none was pending.
  int Take();
  // Leaves the signals blocked after destruction, for the rest of the
  // thread's life: for a process that ends soon after.
  void KeepBlocked() { keep_blocked_ = true; }

 private:
  SignalQueue(base::Fd fd, const sigset_t& old_mask) : fd_(std::move(fd)), old_mask_(old_mask) {}

  base::Fd fd_;
  bool keep_blocked_ = false;
  sigset_t old_mask_;
};

// A periodic timer whose ticks fall at its creation time plus whole periods,
// however long the cycles between them take.
class Ticker {
 public:
  // Its first tick falls one period from now. Fails only when no descriptor
  // is left: "timerfd_create: too many open files".
  static base::Result<Ticker> New(base::Duration period);

  int fd() const { return fd_.get(); }
  // Takes the pending tick, if any; ticks missed meanwhile are not made up.
  bool Take();
  void Stop() { fd_.reset(); }

 private:
  explicit Ticker(base::Fd fd) : fd_(std::move(fd)) {}

  base::Fd fd_;
};

enum class Event { kTick, kSignal };

// Blocks until a tick or a signal is pending and takes it. When both are,
// one is served, chosen at random with equal odds; the other stays pending.
Event Wait(SignalQueue& signals, Ticker& ticker);

// The continuous mode's loop: a first cycle at once, then one per tick, until
// a signal is taken; then shutdown runs, and the ticker stops after it. The
// ticker is created just before the first cycle; when it cannot be, no cycle
// runs and its error is returned.
base::Result<void> RunLoop(base::Duration interval, SignalQueue& signals,
                           const std::function<void()>& cycle,
                           const std::function<void()>& shutdown);

}  // namespace harrowlark::agent
