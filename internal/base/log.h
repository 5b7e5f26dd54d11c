// The process-wide line logger.
//
// Every line goes to one file descriptor (standard error for the process's
// logger) as "YYYY/MM/DD HH:MM:SS message\n" in local time, handed over in a
// single write under the logger's own lock, so lines from several threads
// never mix. Thread-safe.
#pragma once

#include <mutex>
#include <string_view>

namespace harrowlark::base {

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line; a line feed is added unless message ends with one.
  void Print(std::string_view message);
  // Writes one line, then ends the process at once with exit status 1.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  int fd_;
  std::mutex mu_;
};

// The process's logger, writing to standard error.
Logger& Log();

}  // namespace harrowlark::base
