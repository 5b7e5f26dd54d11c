// An owned file descriptor.
//
// Fd closes its descriptor exactly once, when it goes out of scope, so no
// early return can leak one. It moves but does not copy. Not thread-safe.
#pragma once

#include <utility>

namespace harrowlark::base {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd; a negative fd holds nothing.
  explicit Fd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds fd instead.
  void reset(int fd = -1);
  // Closes now and reports close's result (0, or -1 with errno), for callers
  // that must know whether buffered data reached the file.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace harrowlark::base
