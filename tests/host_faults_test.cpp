// The agent against faults of the host it runs on: a proc tree that is
// missing, broken, hostile or changing under it, a mount point that goes
// away, a configuration file replaced while it runs, standard streams that
// are closed, full or without a reader, and too few descriptors to start.
// The built binary runs against a real server on 127.0.0.1; every case must
// end in bounded time, print the right lines and, in continuous mode, go on
// to its next cycle.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/agent_case.h"
#include "tests/support/agent_log.h"
#include "tests/support/secrets.h"

namespace harrowlark {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Case;
using testing::CopyFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::OnClose;
using testing::Process;
using testing::ProcessResult;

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
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + testing::kCaseToken);
    EXPECT_THAT(req.body, MatchesRegex(testing::kCaseBody));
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
         r.dir.Write("new.json",
                     testing::CaseConfig("http://127.0.0.1:1/api/ingest", "other-node", token, ""));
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
         r.close_after_start.emplace_back(write_end);
         r.close_at_end.emplace_back(read_end);  // open, unread, for the agent's whole run
       }},
      {"standard output and error without a reader (SIGPIPE)",
       [](Case& r) {
         fs::create_directory(r.host_proc);
         int fds[2];
         ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
         close(fds[0]);
         r.io.out = r.io.err = fds[1];
         r.close_after_start.emplace_back(fds[1]);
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

// With too few descriptors to start (the HTTP client, the context, the
// signal queue and the ticker each take some, in this order), the agent ends
// with one line that says what failed and status 1; with enough, it runs.
// Never does it abort.
TEST(HostFaultTest, TooFewDescriptorsToStartEndWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own to check memory:
  // without them it reports false faults.
  GTEST_SKIP() << "not in a sanitizer build";
#endif
  const std::regex failed(
      "Failed to (create sender|create context|capture signals|start ticker): "
      ".*: too many open files");
  std::set<std::string> stages;
  // Up to the first limit that lets the agent run. Descriptors the test
  // process leaves open (its runner's, say) count too.
  for (int limit = 3; limit <= 32; ++limit) {
    SCOPED_TRACE(limit);
    Case run;
    run.host_proc = testing::kCaseFixture;
    run.io.max_open_files = limit;
    auto agent = run.Start();
    // A start-up failure ends the agent by itself; a start that worked is
    // stopped after its first cycle.
    bool failed_to_start = false;
    agent->WaitForStderr(
        [&](const std::string& err) {
          failed_to_start = err.find("Failed to") != std::string::npos;
          return failed_to_start || err.find("event=agent_send_ok") != std::string::npos ||
                 err.find("Error: send metrics") != std::string::npos;
        },
        seconds(30));
    if (!failed_to_start) agent->Signal(SIGTERM);
    const ProcessResult r = agent->Wait(seconds(30));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    // Too few for the dynamic loader to open the agent's libraries.
    if (r.exit_code == 127 &&
        r.err.find("error while loading shared libraries") != std::string::npos) {
      continue;
    }
    const std::vector<std::string> lines = testing::LogMessages(r.err);
    ASSERT_FALSE(lines.empty());
    std::smatch stage;
    if (std::regex_match(lines.back(), stage, failed)) {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      stages.insert(stage[1]);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(lines.back(), "Shutting down...");
      break;
    }
  }
  EXPECT_THAT(stages,
              ::testing::IsSupersetOf({"create context", "capture signals", "start ticker"}));
}

}  // namespace
}  // namespace harrowlark
