// The agent with a mount point whose file system stops answering: a real
// FUSE file system (testdata/hungfs/hangfs.py) whose statfs blocks until the
// test lets it answer. Needs root and /dev/fuse; skipped where mounting is
// unavailable.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "tests/support/agent_log.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Process;
using testing::TempDir;
using testing::TestServer;

constexpr const char kToken[] = "hungfs-token-0123456789";
constexpr const char kProc[] = HARROWLARK_SOURCE_DIR "/testdata/agent/proc";

bool Mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + path + " ") != std::string::npos) return true;
  }
  return false;
}

// The processes whose parent is pid.
int Children(pid_t pid) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || !std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == pid) ++n;
  }
  closedir(d);
  return n;
}

int Descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A FUSE file system mounted for one test, reporting 75 % used, whose statfs
// does not answer while Hang is in force (a minute at most). Whatever happens to the test, the
// destructor lets it answer, ends its daemon and unmounts it lazily, so a
// stuck call can never outlive the test.
class HangingMount {
 public:
  HangingMount() {
    ::mkdir(path_.c_str(), 0755);
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "/dev/fuse is not available here";
      return;
    }
    const std::string log = dir_.File("hangfs.log");
    daemon_ = fork();
    if (daemon_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/usr/bin/python3", "python3", HARROWLARK_SOURCE_DIR "/testdata/hungfs/hangfs.py",
            path_.c_str(), dir_.path().c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !Mounted(path_); ++i) {
      if (waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = -1;
        const std::string why = dir_.Read("hangfs.log");
        // The file system could not be mounted here (a container without the
        // right to mount): nothing to test. Anything else is a fault.
        if (why.find("fuse: device not found") != std::string::npos ||
            why.find("ermission denied") != std::string::npos ||
            why.find("ot permitted") != std::string::npos) {
          skip_ = "cannot mount a FUSE file system here: " + why;
        } else {
          ADD_FAILURE() << "hangfs.py ended before mounting:\n" << why;
        }
        return;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(Mounted(path_)) << dir_.Read("hangfs.log");
  }

  ~HangingMount() {
    Answer();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(daemon_, nullptr, WNOHANG) != daemon_; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        if (i == 99) {
          kill(daemon_, SIGKILL);
          waitpid(daemon_, nullptr, 0);
        }
      }
    }
    // A daemon that has ended leaves its mount failing every call, never
    // hanging; detaching it lets the directory go.
    umount2(path_.c_str(), MNT_DETACH);
  }

  // Empty when the mount is ready; otherwise why the test cannot run.
  const std::string& skip() const { return skip_; }
  const std::string& path() const { return path_; }
  void Hang() { dir_.Write("hang", ""); }
  void Answer() { unlink(dir_.File("hang").c_str()); }

 private:
  TempDir dir_;
  std::string path_ = dir_.File("mnt");
  std::string skip_;
  pid_t daemon_ = -1;
};

#define SKIP_WITHOUT_MOUNT(m)                            \
  do {                                                   \
    if (HasFailure()) return;                            \
    if (!(m).skip().empty()) GTEST_SKIP() << (m).skip(); \
  } while (false)

std::string Warning(const std::string& path, const std::string& cause) {
  return "Warning: failed to get disk usage for " + path + ": " + cause + "\n";
}

// One run of the agent binary over the fixture proc tree, with a mount that
// hangs listed before "/".
struct HungRun {
  HangingMount mount;
  TempDir dir;
  TestServer server;
  std::unique_ptr<Process> agent;

  // Lets a stuck call return before the agent is killed and reaped.
  ~HungRun() { mount.Answer(); }

  void Start(const std::vector<std::string>& flags) {
    mount.Hang();
    const std::string config =
        dir.Write("config.json", R"({"node_name":"hungfs","server_url":")" + server.URL() +
                                     R"(","token":")" + kToken + R"(","interval_sec":5,)" +
                                     R"("disk_mount_points":[")" + mount.path() + R"(","/"]})");
    std::vector<std::string> argv = {HARROWLARK_BINARY, "-config", config};
    argv.insert(argv.end(), flags.begin(), flags.end());
    agent = std::make_unique<Process>(argv, testing::AgentOptions(kProc));
  }
};

TEST(HungFileSystemTest, OneShotDeliversWithTheWarning) {
  HungRun run;
  SKIP_WITHOUT_MOUNT(run.mount);
  run.Start({"-once"});
  const testing::ProcessResult r = run.agent->Wait(seconds(20));
  ASSERT_FALSE(r.timed_out) << "the one-shot run did not end";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Warning(run.mount.path(), "statfs did not answer within 2s"));
  const auto requests = run.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // "/" was read after the mount that hung.
  EXPECT_THAT(requests[0].body, HasSubstr(R"("disk":)"));
}

TEST(HungFileSystemTest, ContinuousRunDeliversEveryCycleAndRecovers) {
  HungRun run;
  SKIP_WITHOUT_MOUNT(run.mount);
  run.Start({});
  ASSERT_TRUE(run.server.WaitForRequests(3, seconds(30)));
  // The stuck helper, and the one that serves "/".
  const pid_t pid = run.agent->pid();
  EXPECT_EQ(Children(pid), 2);
  const int descriptors = Descriptors(pid);

  run.mount.Answer();
  ASSERT_TRUE(run.server.WaitForRequests(4, seconds(30)));
  EXPECT_THAT(run.server.Requests()[3].body, HasSubstr(R"("disk":75)"));
  EXPECT_EQ(Children(pid), 1);
  EXPECT_EQ(Descriptors(pid), descriptors);

  run.agent->Signal(SIGTERM);
  const testing::ProcessResult r = run.agent->Wait(seconds(20));
  EXPECT_EQ(r.exit_code, 0);
  // One warning for each of the first three cycles, none after the file
  // system answered again.
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl + 1 - at));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], Warning(run.mount.path(), "statfs did not answer within 2s"));
  for (const std::string& later : {lines[1], lines[2]}) {
    EXPECT_THAT(later, MatchesRegex("Warning: failed to get disk usage for .*: "
                                    "statfs has not answered for [0-9]+s\n"));
    EXPECT_THAT(later, HasSubstr(run.mount.path() + ": "));
  }
  EXPECT_EQ(testing::LogMessages(r.err).back(), "Shutting down...");
}

TEST(HungFileSystemTest, StopSignalEndsTheRunWhileAProbeIsStuck) {
  const struct {
    const char* name;
    bool during_probe;  // the signal comes while the agent waits for statfs
  } cases[] = {{"during the probe", true}, {"while the probe stays stuck", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HungRun run;
    SKIP_WITHOUT_MOUNT(run.mount);
    run.Start({});
    if (c.during_probe) {
      ASSERT_TRUE(run.agent->WaitForStderr("Sending metrics every", seconds(10)));
    } else {
      ASSERT_TRUE(run.server.WaitForRequests(1, seconds(10)));
    }
    run.agent->Signal(SIGTERM);
    // The statfs call is still stuck in the kernel, and stays so until the
    // mount goes at the end of the case; the agent is gone well before.
    const testing::ProcessResult r = run.agent->Wait(seconds(6));
    ASSERT_FALSE(r.timed_out) << "the agent did not end";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(run.server.Requests().size(), 1u);
    EXPECT_EQ(testing::LogMessages(r.err).back(), "Shutting down...");
  }
}

// Standard output sent to /dev/null for the life of a scope.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(HungFileSystemTest, NothingPilesUpOverManyCycles) {
  HangingMount mount;
  SKIP_WITHOUT_MOUNT(mount);
  mount.Hang();
  config::Config cfg;
  cfg.NodeName = "hungfs";
  cfg.CollectDisk = true;
  cfg.DiskMountPoints = {mount.path(), "/"};
  QuietStdout quiet;
  const int children = Children(getpid());  // the FUSE daemon
  const collector::Collector c = collector::New(cfg);
  EXPECT_GT(c.Collect().DiskPercent, 0);  // "/" still counts
  const int descriptors = Descriptors(getpid());
  // The stuck helper, and the one that serves "/".
  EXPECT_EQ(Children(getpid()), children + 2);
  for (int cycle = 0; cycle < 500; ++cycle) c.Collect();
  EXPECT_EQ(Descriptors(getpid()), descriptors);
  EXPECT_EQ(Children(getpid()), children + 2);

  mount.Answer();
  double disk = 0;
  for (int i = 0; i < 200 && disk != 75; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    disk = c.Collect().DiskPercent;
  }
  EXPECT_EQ(disk, 75);
  EXPECT_EQ(Children(getpid()), children + 1);
  EXPECT_EQ(Descriptors(getpid()), descriptors);
}

}  // namespace
}  // namespace harrowlark
