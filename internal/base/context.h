// The run's cancellation context.
//
// Made once by the driver with New and handed to every delivery. Cancel() may
// be called from any thread and any number of times; from then on Canceled()
// is true and fd() polls readable, so a wait can watch for cancellation
// together with its own timers and signals in one poll.
#pragma once

#include <atomic>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace harrowlark::base {

class Context {
 public:
  // A context not yet cancelled. Fails only when no descriptor is left:
  // "eventfd: too many open files".
  static Result<Context> New();

  // Moving is for handing a new context to its owner; a context that is in
  // use (waited on, or cancellable from another thread) stays where it is.
  Context(Context&& other) noexcept
      : fd_(std::move(other.fd_)), canceled_(other.canceled_.load(std::memory_order_acquire)) {}
  Context& operator=(Context&&) = delete;

  void Cancel();
  bool Canceled() const { return canceled_.load(std::memory_order_acquire); }
  // An eventfd that becomes readable on cancellation and stays so.
  int fd() const { return fd_.get(); }
  // Error::Canceled() once cancelled, else success.
  Result<void> Err() const;
  // Waits for d to pass; ends early with Error::Canceled() on cancellation.
  Result<void> Sleep(Duration d) const;

 private:
  explicit Context(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
  std::atomic<bool> canceled_{false};
};

}  // namespace harrowlark::base
