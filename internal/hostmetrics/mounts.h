// Which mount points statfs can be asked about in place, without the helper
// process (see statfs_guard.h): those whose file system the kernel answers
// for from memory, decided from the mount table and decided again whenever
// the table changes.
//
// A statfs on ext4, xfs, tmpfs and the like reads counters the kernel keeps
// in memory; it cannot hang on a server, a daemon or a device. Network and
// FUSE file systems, and any type not listed here, go through the helper, as
// does a path that is not itself a mount point: its lookup could follow a
// symbolic link anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace harrowlark::hostmetrics {

struct MountEntry {
  std::string point;  // where it is mounted, unescaped
  std::string type;   // "ext4", "nfs4", "fuse.sshfs", ...
};

// The entries of a mountinfo file, in its order (later ones are mounted over
// earlier ones at the same point). Lines that do not parse are left out.
std::vector<MountEntry> ParseMountinfo(std::string_view text);

// Whether the kernel answers statfs for a file system of this type from
// memory.
bool AnswersFromMemory(std::string_view type);

// Whether statfs on path, exactly as written, may be made in place: path is
// a mount point of mounts, and it and every mount its lookup passes through
// are of types the kernel answers for from memory.
bool StatfsInPlace(const std::vector<MountEntry>& mounts, std::string_view path);

// The process's mount table, opened once and polled for changes.
class MountWatch {
 public:
  // An invalid watch when path cannot be opened: then nothing is in place.
  explicit MountWatch(const std::string& path);

  // Whether path's table may have changed since the last call (since it was
  // opened, for the first); one poll, no waiting.
  bool Changed();
  // The table as it is now.
  base::Result<std::vector<MountEntry>> Read();
  bool valid() const { return fd_.valid(); }

 private:
  std::string path_;
  base::Fd fd_;
};

}  // namespace harrowlark::hostmetrics
