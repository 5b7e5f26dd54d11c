#include "internal/hostmetrics/statfs_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <set>

#include <gtest/gtest.h>
#include "tests/support/tempdir.h"

namespace harrowlark::hostmetrics {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = StatfsReply::Kind;

// What the fake helpers do, shared by all of them: per path, the kind of
// reply; a path that times out keeps its helper stuck until released.
struct Script {
  std::map<std::string, Kind> replies;  // missing: answered with 40 percent
  std::set<std::string> released;       // stuck paths whose helper has now ended
  int started = 0;
  int asked = 0;
  int alive = 0;  // helpers not yet ended
  bool fail_start = false;
};

class FakeHelper final : public StatfsHelper {
 public:
  explicit FakeHelper(Script& s) : s_(s) { ++s_.alive; }
  ~FakeHelper() override {
    if (!ended_) --s_.alive;
  }
  StatfsReply Ask(const std::string& path, base::Duration) override {
    EXPECT_FALSE(abandoned_) << "an abandoned helper was asked";
    ++s_.asked;
    const auto it = s_.replies.find(path);
    const Kind kind = it == s_.replies.end() ? Kind::kAnswered : it->second;
    if (kind == Kind::kTimedOut) stuck_on_ = path;
    return {.kind = kind, .usage = ComputeDiskUsage(10, 6, 6, 1)};
  }
  void Abandon() override { abandoned_ = true; }
  bool Ended() override {
    EXPECT_TRUE(abandoned_);
    if (!ended_ && (stuck_on_.empty() || s_.released.contains(stuck_on_))) {
      ended_ = true;
      --s_.alive;
    }
    return ended_;
  }

 private:
  Script& s_;
  std::string stuck_on_;
  bool abandoned_ = false;
  bool ended_ = false;
};

struct Fixture {
  // Every path goes to the helper unless a test gives a mount table; the
  // configured paths decide whether a helper is started at once.
  explicit Fixture(std::string table = "", std::vector<std::string> configured = {"/"})
      : mountinfo(std::move(table)), paths(std::move(configured)) {}
  std::string mountinfo;
  std::vector<std::string> paths;
  Script script;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  StatfsGuard guard{StatfsGuardOptions{
      .timeout = base::Duration::Seconds(2),
      .start = [this]() -> base::Result<std::unique_ptr<StatfsHelper>> {
        if (script.fail_start) return base::Fail("fork: resource temporarily unavailable");
        ++script.started;
        return std::make_unique<FakeHelper>(script);
      },
      .now = [this] { return now; },
      .mountinfo = mountinfo,
      .paths = paths,
  }};

  std::string Read(const std::string& path) {
    auto got = guard.Read(path);
    return got ? std::to_string(got->used_percent) : got.error().Text();
  }
};

TEST(StatfsGuardTest, HealthyPathsShareOneHelper) {
  Fixture f;
  EXPECT_EQ(f.script.started, 1);  // at construction
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(f.Read("/"), "40.000000");
    EXPECT_EQ(f.Read("/data"), "40.000000");
  }
  EXPECT_EQ(f.script.started, 1);
  EXPECT_EQ(f.script.asked, 6);
}

TEST(StatfsGuardTest, StuckPathFailsAtOnceUntilItsHelperEnds) {
  Fixture f;
  f.script.replies["/mnt/nfs"] = Kind::kTimedOut;
  EXPECT_EQ(f.Read("/"), "40.000000");
  EXPECT_EQ(f.Read("/mnt/nfs"), "statfs did not answer within 2s");
  // A fresh helper serves the other paths.
  EXPECT_EQ(f.Read("/"), "40.000000");
  EXPECT_EQ(f.script.started, 2);

  // Many cycles later: one helper still stuck, nothing piled up, and the
  // stuck path was not asked again.
  const int asked = f.script.asked;
  for (int cycle = 1; cycle <= 100; ++cycle) {
    f.now += std::chrono::seconds(1);
    EXPECT_EQ(f.Read("/mnt/nfs"), "statfs has not answered for " +
                                      std::string(cycle < 60 ? "" : "1m") +
                                      std::to_string(cycle % 60) + "s");
    EXPECT_EQ(f.Read("/"), "40.000000");
  }
  EXPECT_EQ(f.script.asked, asked + 100);
  EXPECT_EQ(f.script.started, 2);
  EXPECT_EQ(f.script.alive, 2);
  EXPECT_EQ(f.guard.Stuck(), 1u);

  // The file system answers: its helper ends, and the path reads again.
  f.script.replies.erase("/mnt/nfs");
  f.script.released.insert("/mnt/nfs");
  EXPECT_EQ(f.Read("/mnt/nfs"), "40.000000");
  EXPECT_EQ(f.guard.Stuck(), 0u);
  EXPECT_EQ(f.script.alive, 1);
}

TEST(StatfsGuardTest, EachStuckPathHoldsOneHelper) {
  Fixture f;
  f.script.replies["/a"] = f.script.replies["/b"] = Kind::kTimedOut;
  for (int cycle = 0; cycle < 5; ++cycle) {
    f.Read("/a");
    f.Read("/b");
    EXPECT_EQ(f.Read("/"), "40.000000");
  }
  EXPECT_EQ(f.script.started, 3);
  EXPECT_EQ(f.script.alive, 3);
  f.script.released.insert("/b");
  f.script.replies.erase("/b");
  EXPECT_EQ(f.Read("/a"), "statfs has not answered for 0s");
  EXPECT_EQ(f.Read("/b"), "40.000000");
  EXPECT_EQ(f.script.alive, 2);
}

TEST(StatfsGuardTest, LostHelperIsReplacedOnce) {
  Fixture f;
  f.script.replies["/gone"] = Kind::kLost;
  EXPECT_EQ(f.Read("/gone"), "statfs helper ended without answering");
  EXPECT_EQ(f.script.started, 2);  // the first, and one successor
  EXPECT_EQ(f.Read("/"), "40.000000");
  EXPECT_EQ(f.script.started, 3);
  // Lost helpers are reaped like stuck ones; nothing stays behind.
  EXPECT_EQ(f.guard.Stuck(), 0u);
  EXPECT_EQ(f.script.alive, 1);
}

TEST(StatfsGuardTest, HelperThatCannotStartIsTriedAgain) {
  Fixture f;
  f.script.replies["/slow"] = Kind::kTimedOut;
  f.script.fail_start = true;  // for the successor started at once
  f.Read("/slow");
  EXPECT_EQ(f.Read("/"), "start statfs helper: fork: resource temporarily unavailable");
  f.script.fail_start = false;
  EXPECT_EQ(f.Read("/"), "40.000000");
}

TEST(StatfsGuardTest, MountPointsTheKernelAnswersFromMemoryAreReadInPlace) {
  harrowlark::testing::TempDir dir;
  Fixture f(dir.Write("mountinfo",
                      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                      "26 22 0:40 / /mnt/nfs rw - nfs4 srv:/export rw\n"));
  f.script.replies["/mnt/nfs"] = Kind::kTimedOut;
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto root = f.guard.Read("/");
    ASSERT_TRUE(root) << root.error().Text();
    EXPECT_EQ(f.Read("/proc"), "40.000000");  // not in the table: the helper's answer
  }
  EXPECT_EQ(f.script.asked, 3);
  // The network mount goes to the helper, and a hang there stays its own.
  EXPECT_EQ(f.Read("/mnt/nfs"), "statfs did not answer within 2s");
  EXPECT_TRUE(f.guard.Read("/"));
  EXPECT_EQ(f.Read("/mnt/nfs"), "statfs has not answered for 0s");
  EXPECT_EQ(f.script.asked, 4);
}

// A helper is forked at start only for a configured path that needs one;
// otherwise only once a path does.
TEST(StatfsGuardTest, TheHelperIsStartedOnlyWhenAPathNeedsIt) {
  harrowlark::testing::TempDir dir;
  const std::string table = dir.Write("mountinfo",
                                      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                      "23 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
                                      "26 22 0:40 / /mnt/nfs rw - nfs4 srv:/export rw\n");
  const struct {
    std::vector<std::string> paths;
    int at_start;
  } cases[] = {
      {{}, 0},
      {{"/", "/tmp"}, 0},
      {{"/", "/mnt/nfs"}, 1},
      {{"/tmp/sub"}, 1},  // not a mount point: its lookup could lead anywhere
  };
  for (const auto& c : cases) {
    Fixture f(table, c.paths);
    EXPECT_EQ(f.script.started, c.at_start) << ::testing::PrintToString(c.paths);
    EXPECT_TRUE(f.guard.Read("/"));
    EXPECT_TRUE(f.guard.Read("/tmp"));
    EXPECT_EQ(f.script.started, c.at_start);
    EXPECT_EQ(f.Read("/mnt/nfs"), "40.000000");
    EXPECT_EQ(f.script.started, 1);
  }
}

// The real helper process gives the same figures and errors as a statfs
// call made in place.
TEST(StatfsProcessTest, AnswersAsStatfsInPlace) {
  const std::string long_path = "/" + std::string(PATH_MAX - 1, 'x');
  const std::string paths[] = {
      "/",
      "/proc",
      "/nonexistent-harrowlark-mount",
      "",
      "/proc/self/status/x",
      std::string("/\0/nonexistent", 15),
      long_path,
      long_path.substr(1),
  };
  auto helper = StartStatfsProcess();
  ASSERT_TRUE(helper) << helper.error().Text();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.substr(0, 40));
    const StatfsReply got = (*helper)->Ask(path, kStatfsTimeout);
    ASSERT_EQ(got.kind, Kind::kAnswered);
    const auto want = ReadDiskUsage(path);
    ASSERT_EQ(got.usage.has_value(), want.has_value());
    if (want) {
      // "/" may change a little between the two calls.
      EXPECT_NEAR(got.usage->used_percent, want->used_percent, 0.1);
    } else {
      EXPECT_EQ(got.usage.error().Text(), want.error().Text());
    }
  }
}

TEST(StatfsProcessTest, HoldsNoneOfItsOwnersDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inheritable, as a caller's output pipe may be
  auto helper = StartStatfsProcess();
  ASSERT_TRUE(helper);
  ASSERT_EQ((*helper)->Ask("/", kStatfsTimeout).kind, Kind::kAnswered);
  close(fds[1]);
  // The helper has closed its copy of the write end: the reader sees the end.
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0);
  close(fds[0]);
}

TEST(StatfsProcessTest, AbandonedHelperEndsAndIsReaped) {
  auto helper = StartStatfsProcess();
  ASSERT_TRUE(helper);
  (*helper)->Abandon();
  for (int i = 0; i < 500 && !(*helper)->Ended(); ++i) usleep(10'000);
  EXPECT_TRUE((*helper)->Ended());
}

}  // namespace
}  // namespace harrowlark::hostmetrics
