#include "internal/hostmetrics/statfs_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace harrowlark::hostmetrics {
namespace {

using Clock = std::chrono::steady_clock;

// The answer to one request, as the helper writes it.
struct Answer {
  std::int32_t err = 0;  // errno of a failed statfs, or 0
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
  std::uint64_t bsize = 0;
};

// The number the helper's socket gets in the child.
constexpr int kChildFd = 3;

// Closes every descriptor from first on.
void CloseFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  // Kernels before 5.9, or a system call filter that does not know it.
  rlimit lim{};
  const rlim_t top =
      ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) ::close(static_cast<int>(fd));
}

// The helper's whole life, in the forked child: async-signal-safe calls only,
// since the parent may have had other threads (one of which may have held the
// allocator's lock at the fork).
[[noreturn]] void Serve(int fd, pid_t parent) {
  // PR_SET_PDEATHSIG fires when the thread that forked ends: the agent forks
  // from its one thread, so that is when the agent ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);  // the parent ended before the line above
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGTERM, &ignore, nullptr);
  // A pipe of the agent's held open here would keep whoever reads the agent's
  // output waiting for as long as this helper is stuck.
  if (fd != kChildFd && ::dup2(fd, kChildFd) != kChildFd) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(1);
  for (int std_fd = 0; std_fd <= 2; ++std_fd) ::dup2(null, std_fd);
  CloseFrom(kChildFd + 1);

  char path[PATH_MAX];
  for (;;) {
    const ssize_t n = ::recv(kChildFd, path, sizeof path, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);  // the agent closed its end
    path[n - 1] = '\0';      // requests end with their NUL already
    struct statfs st {};
    int rc;
    while ((rc = ::statfs(path, &st)) != 0 && errno == EINTR) {
    }
    Answer answer;
    if (rc != 0) {
      answer.err = errno;
    } else {
      answer = {.blocks = st.f_blocks,
                .bfree = st.f_bfree,
                .bavail = st.f_bavail,
                .bsize = static_cast<std::uint64_t>(st.f_bsize)};
    }
    if (::send(kChildFd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) ::_exit(0);
  }
}

class StatfsProcess final : public StatfsHelper {
 public:
  StatfsProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  StatfsProcess(const StatfsProcess&) = delete;
  StatfsProcess& operator=(const StatfsProcess&) = delete;

  ~StatfsProcess() override {
    CloseSocket();
    if (reaped_) return;
    if (abandoned_) {
      // It may still be stuck in the kernel: whoever inherits it reaps it.
      Ended();
      return;
    }
    // An idle helper waits in recv, where SIGKILL ends it at once.
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  StatfsReply Ask(const std::string& path, base::Duration timeout) override {
    // What the kernel would say; a request must also fit the helper's buffer.
    if (path.find('\0') != std::string::npos) return Answered(EINVAL);
    if (path.size() >= PATH_MAX) return Answered(ENAMETOOLONG);

    ssize_t sent;
    while ((sent = ::send(fd_, path.c_str(), path.size() + 1, MSG_NOSIGNAL)) < 0 &&
           errno == EINTR) {
    }
    if (sent != static_cast<ssize_t>(path.size() + 1)) return {};

    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(timeout.ns);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {.kind = StatfsReply::Kind::kTimedOut};
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int ready =
          ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR) return {};
      if (ready > 0) break;
    }
    Answer answer;
    ssize_t got;
    while ((got = ::recv(fd_, &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
    }
    if (got != sizeof answer) return {};
    if (answer.err != 0) return Answered(answer.err);
    return {.kind = StatfsReply::Kind::kAnswered,
            .usage = ComputeDiskUsage(answer.blocks, answer.bfree, answer.bavail, answer.bsize)};
  }

  void Abandon() override {
    abandoned_ = true;
    CloseSocket();
    ::kill(pid_, SIGKILL);
  }

  bool Ended() override {
    if (!reaped_) {
      const pid_t rc = ::waitpid(pid_, nullptr, WNOHANG);
      // ECHILD: SIGCHLD is ignored, and the kernel reaped it already.
      reaped_ = rc == pid_ || (rc < 0 && errno == ECHILD);
    }
    return reaped_;
  }

 private:
  static StatfsReply Answered(int err) {
    return {.kind = StatfsReply::Kind::kAnswered,
            .usage = base::Fail(base::Error::FromErrno("", err))};
  }

  void CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  pid_t pid_;
  int fd_;
  bool abandoned_ = false;
  bool reaped_ = false;
};

}  // namespace

base::Result<std::unique_ptr<StatfsHelper>> StartStatfsProcess() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::Error::FromErrno("socketpair", errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::Error::FromErrno("fork", err));
  }
  if (pid == 0) Serve(fds[1], parent);
  ::close(fds[1]);
  return std::make_unique<StatfsProcess>(pid, fds[0]);
}

StatfsGuard::StatfsGuard(StatfsGuardOptions options) : options_(std::move(options)) {
  // Opened before the table is first read, so that no change is missed.
  if (!options_.mountinfo.empty()) {
    auto watch = std::make_unique<MountWatch>(options_.mountinfo);
    if (watch->valid()) {
      mounts_ = std::move(watch);
      if (auto table = mounts_->Read()) table_ = std::move(*table);
    }
  }
  // A fork and a process to reap at exit cost a one-shot run more than all
  // of its statfs calls made in place.
  const bool needed = std::any_of(options_.paths.begin(), options_.paths.end(),
                                  [&](const std::string& path) { return !InPlace(path); });
  if (needed) {
    if (auto started = options_.start()) helper_ = std::move(*started);
  }
}

bool StatfsGuard::InPlace(const std::string& path) {
  if (!mounts_) return false;
  // Polled before every call made in place: a file system mounted over path
  // since the last look sends it back to the helper.
  if (mounts_->Changed()) {
    in_place_.clear();
    through_helper_.clear();
    auto table = mounts_->Read();
    table_ = table ? std::move(*table) : std::vector<MountEntry>();
  }
  if (std::find(in_place_.begin(), in_place_.end(), path) != in_place_.end()) return true;
  if (std::find(through_helper_.begin(), through_helper_.end(), path) != through_helper_.end()) {
    return false;
  }
  const bool in_place = StatfsInPlace(table_, path);
  (in_place ? in_place_ : through_helper_).push_back(path);
  return in_place;
}

void StatfsGuard::Reap() {
  std::erase_if(stuck_, [](StuckPath& s) { return s.helper->Ended(); });
  std::erase_if(lost_, [](std::unique_ptr<StatfsHelper>& h) { return h->Ended(); });
}

base::Result<DiskUsage> StatfsGuard::Read(const std::string& path) {
  Reap();
  const auto stuck = std::find_if(stuck_.begin(), stuck_.end(),
                                  [&](const StuckPath& s) { return s.path == path; });
  if (stuck != stuck_.end()) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(options_.now() - stuck->since);
    return base::Fail("statfs has not answered for " +
                      base::ToString(base::Duration::Seconds(waited.count())));
  }
  if (InPlace(path)) return ReadDiskUsage(path);
  // A helper that ended under us (killed by someone) gets one successor.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!helper_) {
      auto started = options_.start();
      if (!started) return base::Fail(base::Error::Wrap("start statfs helper", started.error()));
      helper_ = std::move(*started);
    }
    const Clock::time_point asked = options_.now();
    StatfsReply reply = helper_->Ask(path, options_.timeout);
    switch (reply.kind) {
      case StatfsReply::Kind::kAnswered:
        return std::move(reply.usage);
      case StatfsReply::Kind::kTimedOut:
        helper_->Abandon();
        stuck_.push_back({.path = path, .since = asked, .helper = std::move(helper_)});
        // A successor at once, as at construction: ready for the next path
        // that needs one, and forked now rather than in some later cycle.
        if (auto started = options_.start()) helper_ = std::move(*started);
        return base::Fail("statfs did not answer within " + base::ToString(options_.timeout));
      case StatfsReply::Kind::kLost:
        helper_->Abandon();
        lost_.push_back(std::move(helper_));
        break;
    }
  }
  return base::Fail("statfs helper ended without answering");
}

}  // namespace harrowlark::hostmetrics
