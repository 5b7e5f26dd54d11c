// Reading the files of the proc tree without ever waiting long for them.
//
// HOST_PROC may point at a tree that is not the kernel's (a copy, a mount of
// another host's tree, or a test's fixture), so a file may have become
// anything: a directory, a FIFO, a link to /dev/zero, a huge file. The
// kernel's own files and regular files are read as they are. A FIFO is not
// waited on to be opened, and its data is waited for at most one second in
// all. A whole-file read takes at most kMaxProcFileBytes into memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace harrowlark::hostmetrics {

// The most that is read of a file of the proc tree, in bytes. The kernel's
// meminfo is under 2 KiB and its net/dev about 130 bytes per interface; a
// larger file is not one of them, and reading on would only use up memory.
inline constexpr std::size_t kMaxProcFileBytes = 16 << 20;

// One file of the proc tree, open for reading. Meant for one thread.
class ProcFile {
 public:
  explicit ProcFile(const std::string& path);
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;

  // 0 once open, else the errno of the failed open.
  int open_error() const { return open_error_; }
  // Whether it is a FIFO (learnt from the open descriptor).
  bool IsFifo();
  // Reads up to n bytes into buf: the count, 0 at the end of the file, or -1
  // with errno. A FIFO without data is waited on until one second after the
  // open; then the read fails with ETIMEDOUT.
  ssize_t Read(char* buf, std::size_t n);

 private:
  base::Fd fd_;
  int open_error_ = 0;
  int fifo_ = -1;  // -1 until asked
  bool waited_for_writer_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// The whole content of the file at path. Errors: "open PATH: reason",
// "read PATH: reason", "read PATH: no data within 1s" (a FIFO), and
// "read PATH: larger than 16777216 bytes" for a file that does not fit into
// kMaxProcFileBytes (a huge or endless one).
base::Result<std::string> ReadProcFile(const std::string& path);

}  // namespace harrowlark::hostmetrics
