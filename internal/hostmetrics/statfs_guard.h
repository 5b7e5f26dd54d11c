// File-system usage read at arm's length, so that a file system that stops
// answering (a hard NFS mount whose server is gone, a FUSE daemon that hangs)
// costs its reader a bounded wait instead of a thread stuck in the kernel.
//
// A thread in uninterruptible sleep cannot be ended, not even by SIGKILL, and
// it keeps its whole process from exiting. So the statfs calls are made by a
// small helper process, forked once and asked over a socket pair. A helper
// that does not answer within the bound is left behind: it is sent SIGKILL at
// once (which takes effect when the file system answers), reaped later
// without blocking, and a fresh helper serves the other paths. A path holds
// at most one such helper; while it is stuck, reading that path fails at once,
// and once its helper has ended the path is read again as usual.
//
// Not thread-safe: meant for the agent's one thread of control.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "internal/hostmetrics/mounts.h"

namespace harrowlark::hostmetrics {

// How long one statfs may take before its path counts as stuck. The shortest
// interval the configuration allows is 5 s, and a cycle also holds the 100 ms
// CPU sample and the delivery: a file system that stops answering still
// leaves a cycle room to deliver on time, while a healthy one, even a slow
// network file system under load, answers well within it.
inline constexpr base::Duration kStatfsTimeout = base::Duration::Seconds(2);

// What became of one request to a helper.
struct StatfsReply {
  enum class Kind {
    kAnswered,  // usage holds the answer: figures, or the system's reason
    kTimedOut,  // no answer within the time allowed
    kLost,      // the helper ended or answered nonsense
  };
  Kind kind = Kind::kLost;
  base::Result<DiskUsage> usage = base::Fail("no answer");
};

// One helper that makes statfs calls on request, one at a time.
class StatfsHelper {
 public:
  virtual ~StatfsHelper() = default;
  // The usage of the file system that holds path, waiting at most timeout.
  virtual StatfsReply Ask(const std::string& path, base::Duration timeout) = 0;
  // Gives up on the helper after a request that did not come back: it is told
  // to end and is never asked again.
  virtual void Abandon() = 0;
  // After Abandon: whether the helper has ended and nothing of it is left.
  virtual bool Ended() = 0;
};

using StartStatfsHelper = std::function<base::Result<std::unique_ptr<StatfsHelper>>()>;

// Forks a helper process. The child makes only async-signal-safe calls, so
// the caller may have other threads. The child ends with the thread that
// started it (and so with the process), when its socket is closed, or on
// SIGKILL; it ignores SIGINT and SIGTERM, which are its owner's to act on, and
// holds none of its owner's descriptors, only its end of the socket pair and
// /dev/null on 0, 1 and 2. An idle helper that is destroyed is ended and
// reaped at once.
base::Result<std::unique_ptr<StatfsHelper>> StartStatfsProcess();

struct StatfsGuardOptions {
  base::Duration timeout = kStatfsTimeout;
  StartStatfsHelper start = StartStatfsProcess;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The mount table that decides which paths are asked about in place (see
  // mounts.h); "" asks the helper about every path.
  std::string mountinfo = "/proc/self/mountinfo";
  // The paths the caller means to read (the configured mount points).
  std::vector<std::string> paths;
};

class StatfsGuard {
 public:
  // Starts the first helper at once when one of options.paths needs it, so
  // that it is forked while the caller is still small and has no other
  // threads; a failure to start is reported by the first Read instead. When
  // every one of them is asked about in place, no helper is started until a
  // path needs one (a file system mounted over one of them since).
  StatfsGuard() : StatfsGuard(StatfsGuardOptions{}) {}
  explicit StatfsGuard(StatfsGuardOptions options);
  StatfsGuard(const StatfsGuard&) = delete;
  StatfsGuard& operator=(const StatfsGuard&) = delete;

  // Like ReadDiskUsage, with the same figures and error texts. A mount point
  // that the kernel answers for from memory is asked about in place; any
  // other path goes to the helper, with two more errors: "statfs did not answer within 2s" when
  // path's file system did not answer in time, and "statfs has not answered for 1m4s" while it
  // still has not answered that earlier request.
  base::Result<DiskUsage> Read(const std::string& path);

  // Helpers left behind that have not ended yet.
  std::size_t Stuck() const { return stuck_.size() + lost_.size(); }

 private:
  struct StuckPath {
    std::string path;
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<StatfsHelper> helper;
  };

  // Drops the helpers left behind that have ended.
  void Reap();
  // Whether path may be asked about in place, by the mount table as it is
  // now.
  bool InPlace(const std::string& path);

  StatfsGuardOptions options_;
  std::unique_ptr<MountWatch> mounts_;       // null without a mount table
  std::vector<MountEntry> table_;            // as last read
  std::vector<std::string> in_place_;        // paths decided so on table_
  std::vector<std::string> through_helper_;  // and the others
  std::unique_ptr<StatfsHelper> helper_;     // the one that serves; null until started
  std::vector<StuckPath> stuck_;
  std::vector<std::unique_ptr<StatfsHelper>> lost_;
};

}  // namespace harrowlark::hostmetrics
