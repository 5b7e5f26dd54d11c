// The process's line output: the logger on standard error and the writer of
// standard output.
//
// Every line goes to its descriptor in a single write, whatever its length,
// under the writer's own lock, so lines from several threads never mix; only
// a descriptor that takes part of a line gets the rest in further writes.
// A reader that stops reading (a pipe or socket left full, a stopped
// terminal) does not hold the agent up for long: a line that the descriptor
// does not take within a second is dropped, and so are the following ones
// that it does not take at once, until one gets through again. A metrics
// agent that cannot print must still collect and deliver. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

#include "internal/base/duration.h"

namespace harrowlark::base {

// Writes to a descriptor without waiting on it for long.
class LineWriter {
 public:
  static constexpr Duration kPatience = Duration::Seconds(1);

  explicit LineWriter(int fd, Duration patience = kPatience) : fd_(fd), patience_(patience) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes data, waiting at most the patience for the descriptor to take it,
  // or not at all while stalled. Whether all of it was written; on failure
  // errno tells why (EAGAIN when the descriptor took no more in time).
  bool Write(std::string_view data);
  // Whether the last write gave up waiting; the next one will not wait.
  bool stalled() const;

 private:
  // Waits until fd takes more data, at most until deadline, or not at all
  // while stalled. False with errno set when it does not: EAGAIN, and stalled
  // from then on, when the time is up.
  bool AwaitRoom(int fd, std::chrono::steady_clock::time_point deadline);

  const int fd_;
  const Duration patience_;
  mutable std::mutex mu_;
  bool stalled_ = false;
};

class Logger {
 public:
  explicit Logger(int fd) : out_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes "YYYY/MM/DD HH:MM:SS message\n" in local time; the line feed is
  // added unless message ends with one.
  void Print(std::string_view message);
  // Writes one line, then ends the process at once with exit status 1.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  LineWriter out_;
};

// The process's logger, writing to standard error.
Logger& Log();

// The writer of standard output (the collection warnings).
LineWriter& Stdout();

}  // namespace harrowlark::base
