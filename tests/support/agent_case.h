// One run of the agent binary in a case of its own, for the end-to-end
// tables of host faults and signal bursts: its directory, its loopback
// server and configuration file, the flags and standard streams it starts
// with, and a watch that acts at a chosen moment of its collection.
//
// Compiled into each test binary that uses it, as it names the built agent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace harrowlark::testing {

inline constexpr char kCaseToken[] = "faults-token-0123456789";
// The fixture proc tree every case starts from.
inline constexpr char kCaseFixture[] = HARROWLARK_SOURCE_DIR "/testdata/agent/proc";
// The body every case's server must get.
inline constexpr char kCaseBody[] = R"(\{"node":"e2e-node","ts":[0-9]+(,"[a-z_]+":[0-9.e+-]+)*\})";

// A configuration file's text: CPU, memory and network on, a 5 s interval,
// then the members of extra (each after a comma).
std::string CaseConfig(const std::string& url, const std::string& node, const std::string& token,
                       const std::string& extra);

// Copies the fixture proc tree to the directory to.
void CopyFixture(const std::string& to);

// Runs fn once, on a thread of its own, when the file or directory at path
// is next closed after reading: the agent has just taken its first CPU
// sample and sleeps for 100 ms before the second.
class OnClose {
 public:
  OnClose(const std::string& path, std::function<void()> fn);
  OnClose(const OnClose&) = delete;
  OnClose& operator=(const OnClose&) = delete;
  ~OnClose();
  // Waits until fn has run (or the watch gave up).
  void Join();

 private:
  base::Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  TempDir dir;
  TestServer server;
  std::string host_proc;
  // Configuration members, each after a comma.
  std::string extra = R"(,"retry_base_ms":50,"retry_max_ms":100)";
  std::vector<std::string> flags;
  ProcessOptions io;
  std::vector<base::Fd> close_after_start;  // the test's copies of what it handed over
  std::vector<base::Fd> close_at_end;
  std::unique_ptr<OnClose> watch;
  std::atomic<pid_t> pid = -1;

  Case() = default;
  Case(const Case&) = delete;
  Case& operator=(const Case&) = delete;

  std::string config() const { return dir.File("config.json"); }

  // Writes the configuration file and starts the agent on it.
  std::unique_ptr<Process> Start();
};

}  // namespace harrowlark::testing
