// The agent against faults of the host it runs on: a proc tree that is
// missing, broken, hostile or changing under it, a mount point that goes
// away, a configuration file replaced while it runs, standard streams that
// are closed, full or without a reader, and stop signals in bursts at every
// stage. The built binary runs against a real server on 127.0.0.1; every
// case must end in bounded time, print the right lines and, in continuous
// mode, go on to its next cycle.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/agent_log.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/secrets.h"
#include "tests/support/tempdir.h"

namespace harrowlark {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::Process;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;

constexpr const char kToken[] = "faults-token-0123456789";
constexpr const char kFixture[] = HARROWLARK_SOURCE_DIR "/testdata/agent/proc";
constexpr const char kBody[] = R"(\{"node":"e2e-node","ts":[0-9]+(,"[a-z_]+":[0-9.e+-]+)*\})";

std::string Config(const std::string& url, const std::string& node, const std::string& token,
                   const std::string& extra) {
  return R"({"node_name":")" + node + R"(","server_url":")" + url + R"(","token":")" + token +
         R"(","collect_cpu":true,"collect_memory":true,"collect_network":true,)"
         R"("interval_sec":5)" +
         extra + "}";
}

void CopyFixture(const std::string& to) { fs::copy(kFixture, to, fs::copy_options::recursive); }

// A pipe whose write end holds 64 KiB that nobody will read.
std::pair<int, int> FullPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {-1, -1};
  const std::string block(4096, 'x');
  while (write(fds[1], block.data(), block.size()) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);  // the agent gets a blocking descriptor, as usual
  return {fds[0], fds[1]};
}

// Runs fn once, on a thread of its own, when the file or directory at path
// is next closed after reading: the agent has just taken its first CPU
// sample and sleeps for 100 ms before the second.
class OnClose {
 public:
  OnClose(const std::string& path, std::function<void()> fn)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE), 0) << path;
    thread_ = std::thread([this, fn = std::move(fn)] {
      const auto give_up = std::chrono::steady_clock::now() + seconds(30);
      while (!stop_ && std::chrono::steady_clock::now() < give_up) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 50) == 1) {
          fn();
          return;
        }
      }
    });
  }
  ~OnClose() {
    stop_ = true;
    Join();
  }
  // Waits until fn has run (or the watch gave up).
  void Join() {
    if (!thread_.joinable()) return;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One run of the agent in a case of its own: its directory, server and
// configuration file.
struct Case {
  TempDir dir;
  TestServer server;
  std::string host_proc;
  // Configuration members, each after a comma.
  std::string extra = R"(,"retry_base_ms":50,"retry_max_ms":100)";
  std::vector<std::string> flags;
  ProcessOptions io;
  std::vector<int> close_after_start;  // the test's copies of what it handed over
  std::vector<int> close_at_end;
  std::unique_ptr<OnClose> watch;
  std::atomic<pid_t> pid = -1;

  Case() = default;
  Case(const Case&) = delete;
  Case& operator=(const Case&) = delete;
  ~Case() {
    for (int fd : close_at_end) close(fd);
  }

  std::string config() const { return dir.File("config.json"); }

  std::unique_ptr<Process> Start() {
    dir.Write("config.json", Config(server.URL(), "e2e-node", kToken, extra));
    std::vector<std::string> argv = {HARROWLARK_BINARY, "-config", config()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const ProcessOptions agent = testing::AgentOptions(host_proc);
    io.env_set = agent.env_set;
    io.env_unset = agent.env_unset;
    auto p = std::make_unique<Process>(argv, io);
    pid = p->pid();
    for (int fd : close_after_start) close(fd);
    return p;
  }
};

// A row of the host-fault table. Each runs in continuous mode for two
// cycles, then gets SIGTERM.
struct HostFault {
  std::string name;
  std::function<void(Case&)> setup;  // the proc tree, the options, the server's script
  // Warnings of both cycles; $P stands for HOST_PROC, $D for the case's
  // directory. Not checked when standard output is not captured.
  std::string want_out;
  // Runs when all requests but the last have come: in the second cycle's wait.
  std::function<void(Case&)> between_cycles = nullptr;
  int requests = 2;
};

void RunHostFault(const HostFault& c) {
  SCOPED_TRACE(c.name);
  Case run;
  run.host_proc = run.dir.File("proc");
  c.setup(run);
  auto agent = run.Start();
  ASSERT_TRUE(run.server.WaitForRequests(c.requests - 1, seconds(30)));
  if (c.between_cycles) c.between_cycles(run);
  ASSERT_TRUE(run.server.WaitForRequests(c.requests, seconds(30)));
  agent->Signal(SIGTERM);
  const ProcessResult r = agent->Wait(seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (run.io.err == testing::kCapture) {
    EXPECT_THAT(testing::LogMessages(r.err),
                ElementsAre(HasSubstr("Starting agent"), HasSubstr("Sending metrics every 5s"),
                            HasSubstr("event=agent_send_ok"), HasSubstr("event=agent_send_ok"),
                            "Shutting down..."));
  }
  if (run.io.out == testing::kCapture) {
    std::string want = c.want_out;
    for (const auto& [from, to] : {std::pair{"$P", run.host_proc}, {"$D", run.dir.path()}}) {
      for (std::size_t at; (at = want.find(from)) != std::string::npos;) {
        want.replace(at, 2, to);
      }
    }
    EXPECT_EQ(r.out, want);
  }
  const auto requests = run.server.Requests();
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.requests));
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/ingest");
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_THAT(req.body, MatchesRegex(kBody));
  }
}

constexpr const char kNoProc[] =
    "Warning: failed to get CPU stats: no CPU data\n"
    "Warning: failed to get memory stats: open $P/meminfo: no such file or directory\n"
    "Warning: failed to get network stats: open $P/net/dev: no such file or directory\n";

TEST(HostFaultTest, TheAgentKeepsCollectingAndDelivering) {
  const std::string big = "larger than 16777216 bytes\n";
  const HostFault cases[] = {
      {"an empty proc directory", [](Case& r) { fs::create_directory(r.host_proc); },
       std::string(kNoProc) + kNoProc},
      {"HOST_PROC naming a file", [](Case& r) { r.dir.Write("proc", "not a directory"); },
       "Warning: failed to get CPU stats: no CPU data\n"
       "Warning: failed to get memory stats: open $P/meminfo: not a directory\n"
       "Warning: failed to get network stats: open $P/net/dev: not a directory\n"
       "Warning: failed to get CPU stats: no CPU data\n"
       "Warning: failed to get memory stats: open $P/meminfo: not a directory\n"
       "Warning: failed to get network stats: open $P/net/dev: not a directory\n"},
      // Root reads through any file mode; a directory cannot be read as a
      // file by anybody.
      {"directories in the place of files",
       [](Case& r) {
         for (const char* d : {"stat", "meminfo", "net/dev"}) {
           fs::create_directories(r.host_proc + "/" + d);
         }
       },
       "Warning: failed to get CPU stats: no CPU data\n"
       "Warning: failed to get memory stats: read $P/meminfo: is a directory\n"
       "Warning: failed to get network stats: read $P/net/dev: is a directory\n"
       "Warning: failed to get CPU stats: no CPU data\n"
       "Warning: failed to get memory stats: read $P/meminfo: is a directory\n"
       "Warning: failed to get network stats: read $P/net/dev: is a directory\n"},
      {"FIFOs without a writer in the place of files",
       [](Case& r) {
         fs::create_directories(r.host_proc + "/net");
         for (const char* f : {"stat", "meminfo", "net/dev"}) {
           ASSERT_EQ(mkfifo((r.host_proc + "/" + f).c_str(), 0600), 0);
         }
       },
       "Warning: failed to get CPU stats: no CPU data\n"
       "Warning: failed to get memory stats: read $P/meminfo: no data within 1s\n"
       "Warning: failed to get network stats: read $P/net/dev: no data within 1s\n"
       "Warning: failed to get CPU stats: no CPU data\n"
       "Warning: failed to get memory stats: read $P/meminfo: no data within 1s\n"
       "Warning: failed to get network stats: read $P/net/dev: no data within 1s\n"},
      {"endless and enormous files",
       [](Case& r) {
         fs::create_directories(r.host_proc + "/net");
         fs::create_symlink("/dev/zero", r.host_proc + "/stat");
         fs::create_symlink("/dev/zero", r.host_proc + "/net/dev");
         const std::string meminfo = r.dir.Write("proc/meminfo", "MemTotal: 800 kB\n");
         ASSERT_EQ(truncate(meminfo.c_str(), std::int64_t{64} << 30), 0);  // sparse
       },
       "Warning: failed to get CPU stats: no CPU data\n"
       "Warning: failed to get memory stats: read $P/meminfo: " +
           big + "Warning: failed to get network stats: read $P/net/dev: " + big +
           "Warning: failed to get CPU stats: no CPU data\n"
           "Warning: failed to get memory stats: read $P/meminfo: " +
           big + "Warning: failed to get network stats: read $P/net/dev: " + big},
      {"stat vanishing between the two CPU reads",
       [](Case& r) {
         CopyFixture(r.host_proc);
         const std::string stat = r.host_proc + "/stat";
         r.watch = std::make_unique<OnClose>(stat, [stat] { fs::remove(stat); });
       },
       "Warning: failed to get CPU stats: received two CPU counts: 1 != 0\n"
       "Warning: failed to get CPU stats: no CPU data\n"},
      {"stat appearing between the two CPU reads",
       [](Case& r) {
         CopyFixture(r.host_proc);
         const std::string stat = r.host_proc + "/stat";
         fs::rename(stat, r.dir.File("stat"));
         fs::create_directory(stat);  // read as no sample, but watched
         r.watch = std::make_unique<OnClose>(stat, [stat, &r] {
           fs::remove(stat);
           fs::rename(r.dir.File("stat"), stat);
         });
       },
       "Warning: failed to get CPU stats: received two CPU counts: 0 != 1\n"},
      {"a mount point removed between cycles",
       [](Case& r) {
         CopyFixture(r.host_proc);
         fs::create_directory(r.dir.File("mnt"));
         r.extra += R"(,"collect_disk":true,"disk_mount_points":[")" + r.dir.File("mnt") + R"("])";
       },
       "Warning: failed to get disk usage for $D/mnt: no such file or directory\n"
       "Warning: failed to get disk stats: no disk mounts available\n",
       [](Case& r) { fs::remove(r.dir.File("mnt")); }},
      {"the configuration file replaced while running", [](Case& r) { CopyFixture(r.host_proc); },
       "",
       [](Case& r) {
         // Another node, token and server: none of it may be used.
         const std::string token = "replaced-token-0123456789";
         testing::AddSecret(token);
         r.dir.Write("new.json", Config("http://127.0.0.1:1/api/ingest", "other-node", token, ""));
         fs::rename(r.dir.File("new.json"), r.config());
       }},
      {"standard output closed",
       [](Case& r) {
         fs::create_directory(r.host_proc);  // warnings every cycle
         r.io.out = testing::kClosed;
       }},
      {"standard output a full pipe",
       [](Case& r) {
         fs::create_directory(r.host_proc);
         const auto [read_end, write_end] = FullPipe();
         r.io.out = write_end;
         r.close_after_start = {write_end};
         r.close_at_end = {read_end};  // open, unread, for the agent's whole run
       }},
      {"standard output and error without a reader (SIGPIPE)",
       [](Case& r) {
         fs::create_directory(r.host_proc);
         int fds[2];
         ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
         close(fds[0]);
         r.io.out = r.io.err = fds[1];
         r.close_after_start = {fds[1]};
       }},
      // Started without standard descriptors, the agent's first descriptors
      // of its own (its signal and timer descriptors, the HTTP client's)
      // would take their numbers, and its log lines would be written into
      // them.
      {"every standard stream closed",
       [](Case& r) {
         CopyFixture(r.host_proc);
         r.io.in = r.io.out = r.io.err = testing::kClosed;
         r.server.Script({{.status = 503, .reason = "Service Unavailable"}});
       },
       "",
       [](Case& r) {
         for (int fd = 0; fd < 3; ++fd) {
           const std::string link = "/proc/" + std::to_string(r.pid) + "/fd/" + std::to_string(fd);
           std::error_code ec;
           EXPECT_EQ(fs::read_symlink(link, ec), "/dev/null") << link;
         }
       },
       3},
  };
  std::vector<std::thread> threads;
  for (const HostFault& c : cases) threads.emplace_back([&c] { RunHostFault(c); });
  for (std::thread& t : threads) t.join();
}

// SIGTERM and SIGINT by turns, one every 100 us for 300 ms: a burst that goes
// on through whatever the agent does next, its shutdown included. pid must
// not have been waited for yet.
void Burst(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + milliseconds(300);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    kill(pid, i % 2 == 0 ? SIGTERM : SIGINT);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// A row of the signal-burst table: where in the run the burst comes.
struct BurstStage {
  std::string name;
  std::function<void(Case&)> setup;
  // Waits for the stage, then bursts.
  std::function<void(Case&, Process&)> trigger;
  std::vector<std::string> want;  // what each log line holds
  std::size_t requests = 1;
};

void RunBurst(const BurstStage& c) {
  SCOPED_TRACE(c.name);
  Case run;
  run.host_proc = kFixture;
  c.setup(run);
  auto agent = run.Start();
  c.trigger(run, *agent);
  if (run.watch) run.watch->Join();  // its burst is over
  const ProcessResult r = agent->Wait(seconds(30));
  EXPECT_FALSE(r.timed_out);
  std::vector<::testing::Matcher<std::string>> want;
  for (const std::string& w : c.want) want.push_back(HasSubstr(w));
  if (c.name == "start-up" && r.term_signal != 0) {
    // Before the capture is in place the signals keep their default action.
    EXPECT_THAT(r.term_signal, ::testing::AnyOf(SIGTERM, SIGINT));
    EXPECT_THAT(r.err, Not(HasSubstr("Starting agent"))) << "killed after the capture";
    return;
  }
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(testing::LogMessages(r.err), ElementsAreArray(want));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run.server.Requests().size(), c.requests);
}

// Whenever a burst of stop signals comes, the cycle under way runs to its
// end and the agent stops once, with exit status 0; in one-shot mode the
// signals change nothing.
TEST(HostFaultTest, SignalBurstsAtEveryStage) {
  const std::vector<std::string> cycle = {"Starting agent", "Sending metrics every 5s",
                                          "event=agent_send_ok attempt=1", "Shutting down..."};
  const BurstStage cases[] = {
      {"start-up", [](Case&) {}, [](Case& r, Process&) { Burst(r.pid); }, cycle},
      {"the CPU sample",
       [](Case& r) {
         r.host_proc = r.dir.File("proc");
         CopyFixture(r.host_proc);
         r.watch = std::make_unique<OnClose>(r.host_proc + "/stat", [&r] { Burst(r.pid); });
       },
       [](Case&, Process&) {}, cycle},
      {"a delivery", [](Case& r) { r.server.SetDefault({.delay = milliseconds(300)}); },
       [](Case& r, Process&) {
         ASSERT_TRUE(r.server.WaitForRequests(1, seconds(30)));
         Burst(r.pid);
       },
       cycle},
      {"a retry wait",
       [](Case& r) {
         r.extra = R"(,"retry_base_ms":300,"retry_max_ms":300)";
         r.server.Script({{.status = 503, .reason = "Service Unavailable"}});
       },
       [](Case& r, Process& p) {
         ASSERT_TRUE(p.WaitForStderr("event=agent_send_retry", seconds(30)));
         Burst(r.pid);
       },
       {"Starting agent", "Sending metrics every 5s", "event=agent_send_retry attempt=1",
        "event=agent_send_ok attempt=2", "Shutting down..."},
       2},
      {"the wait between cycles", [](Case&) {},
       [](Case& r, Process& p) {
         ASSERT_TRUE(p.WaitForStderr("event=agent_send_ok", seconds(30)));
         Burst(r.pid);
       },
       cycle},
      {"a one-shot delivery",
       [](Case& r) {
         r.flags = {"-once"};
         r.server.SetDefault({.delay = milliseconds(300)});
       },
       [](Case& r, Process&) {
         ASSERT_TRUE(r.server.WaitForRequests(1, seconds(30)));
         Burst(r.pid);
       },
       {"Running once...", "event=agent_send_ok attempt=1", "Done"}},
  };
  std::vector<std::thread> threads;
  for (const BurstStage& c : cases) threads.emplace_back([&c] { RunBurst(c); });
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace harrowlark
