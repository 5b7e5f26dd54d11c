// Runs a program as a child process for end-to-end tests, capturing its
// standard output and standard error separately. What the child printed is
// checked for the secrets of its command line when it ends (secrets.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/fd.h"

namespace harrowlark::testing {

// How a child's standard stream is set up, besides a descriptor of the
// test's (0 or more), which is handed over as it is.
inline constexpr int kCapture = -1;  // output: a pipe the Process reads; input: the test's own
inline constexpr int kClosed = -2;   // the child starts without this descriptor

struct ProcessOptions {
  std::string cwd;                     // "" = the test's working directory
  std::vector<std::string> env_set;    // "KEY=VALUE" entries added or replaced
  std::vector<std::string> env_unset;  // names removed from the environment
  int in = kCapture;
  int out = kCapture;
  int err = kCapture;
  int max_open_files = 0;  // RLIMIT_NOFILE of the child; 0 = the test's
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  bool timed_out = false;  // killed by Wait after its time limit
  std::string out;
  std::string err;
};

class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills and reaps the child if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Reads output until the child's standard error holds text or the limit
  // passes; returns whether it appeared.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);
  // The same, until done holds for what standard error holds so far.
  bool WaitForStderr(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds limit);
  // Waits for the child to end, killing it after limit.
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  const ProcessResult& sofar() const { return result_; }

 private:
  // Reads what is available within timeout_ms; false when both pipes closed.
  bool Pump(int timeout_ms);
  // Checks what the child printed for secrets, once.
  void CheckOutput();

  std::string name_;
  bool checked_ = false;
  pid_t pid_ = -1;
  base::Fd out_fd_;
  base::Fd err_fd_;
  ProcessResult result_;
};

// Starts argv, waits for it and returns what it printed and how it ended.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace harrowlark::testing
