// The run's cancellation context.
//
// Made once by the driver and handed to every delivery. Cancel() may be
// called from any thread and any number of times; from then on Canceled() is
// true and fd() polls readable, so a wait can watch for cancellation together
// with its own timers and signals in one poll.
#pragma once

#include <atomic>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace harrowlark::base {

class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  void Cancel();
  bool Canceled() const { return canceled_.load(std::memory_order_acquire); }
  // An eventfd that becomes readable on cancellation and stays so.
  int fd() const { return fd_; }
  // Error::Canceled() once cancelled, else success.
  Result<void> Err() const;
  // Waits for d to pass; ends early with Error::Canceled() on cancellation.
  Result<void> Sleep(Duration d) const;

 private:
  int fd_;
  std::atomic<bool> canceled_{false};
};

}  // namespace harrowlark::base
