// The spool's storage: an append-only log of opaque byte entries in
// numbered segment files (format in segment_format.h, reading in
// segment_reader.h).
//
// Entries are appended at the end and read from any position an earlier
// read gave; whole segments are removed from the front once everything in
// them has been delivered. No byte offset a reader may have passed is ever
// written again: after Open, and after a failed write or sync, appends go
// to a new segment. Damage after a crash or on a bad disk costs only the
// records it touched: Open cuts a torn tail, and a reader skips a bad
// record and goes on with the next intact one.
//
// A failed write or fdatasync is never believed later (after a failed sync
// the kernel may drop the dirty pages and report success next time): the
// log cuts back to the end the last successful Sync covered, so no entry
// appended after a failure ever follows bytes no sync covered.
//
// Thread rule: Append, Sync, end, bytes, begin, SegmentSize, MarkUnreadable
// and DropBefore under the caller's one mutex; ReadLog may run on another
// thread at the same time, reading only below an end() the caller took
// after a successful Sync (a failed one cuts back what followed it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "receiver/store/env.h"
#include "receiver/store/segment_reader.h"

namespace harrowlark::receiver {

struct SegmentLogSettings {
  std::string dir;                        // exists; the caller locked it
  std::uint64_t segment_bytes = 8 << 20;  // a new segment begins once one reaches this
  Env* env = &DefaultEnv();               // every file operation of the log goes through it
};

// What Open found and cut.
struct LogRecovery {
  std::uint64_t cut_bytes = 0;  // bytes cut from the tail
  // For a log line, "" when nothing was cut (or left uncut); names the file.
  std::string what;
};

class SegmentLog {
 public:
  // Opens the log in dir. The newest segment's tail after its last intact
  // entry (a torn or zeroed tail after a crash) is cut off and the cut
  // synced; damage followed by an intact entry is left for readers to skip.
  // Then the segment that takes the appends is created, numbered after every
  // number a directory entry takes (segment or not), so nothing is written
  // where a reader may already have been. Names that are not segments' are
  // ignored. What cannot be read, cut or created (a bad disk, a read-only
  // file system) is left as it is, for the reader to skip and the first
  // Append to fail on: Open fails only when the directory cannot be opened
  // or listed, naming it.
  static base::Result<std::unique_ptr<SegmentLog>> Open(const SegmentLogSettings& settings,
                                                        LogRecovery* recovery);
  SegmentLog(const SegmentLog&) = delete;
  SegmentLog& operator=(const SegmentLog&) = delete;
  ~SegmentLog();

  // Appends the entries after the last, in order; not synced. An entry
  // never spans two segments; a new one begins before an entry when the
  // current one has reached segment_bytes, and after a failure (below).
  // On a failed write the log is cut back as after a failed Sync; the error
  // names the file and its Errno() is the failed call's (ENOSPC, EFBIG,
  // EIO, EROFS). While a cut-back is owed, each Append tries it again
  // first and fails, writing nothing, when it fails again.
  base::Result<void> Append(std::span<const std::string_view> entries);
  // fdatasync of the segments written since the last Sync, and fsync of the
  // directory when segments were created or removed since. On failure the
  // log cuts back to the end the last successful Sync covered (segments
  // made since removed, the one it lies in truncated and synced) and seals
  // that segment: the next Append begins a new one. The error names the
  // file. Should the cut-back fail, Appends fail until one succeeds.
  base::Result<void> Sync();
  // The position after the last entry appended: where the next Append
  // writes (a new segment's start when one is owed, before it is made).
  // While a failed cut-back is owed, the end the last Sync covered.
  LogPosition end() const;
  // The start of the first kept segment (end() when none is kept).
  LogPosition begin() const;
  // The size of a kept segment; for end()'s segment, end().offset even
  // before its file is made. Nothing when the log keeps no such segment.
  std::optional<std::uint64_t> SegmentSize(std::uint64_t segment) const;
  // DropBefore then keeps this segment as "NNN.seg.unreadable" for an
  // operator to look at, instead of removing it.
  // Returns whether it was not marked before.
  bool MarkUnreadable(std::uint64_t segment);
  // Bytes of all kept segments.
  std::uint64_t bytes() const { return bytes_; }

  // Removes every segment numbered below pos.segment (everything in them
  // lies before pos), oldest first, and syncs the directory. The newest
  // segment is never removed: its number is where the next one's begins,
  // also after a restart.
  base::Result<void> DropBefore(LogPosition pos);

 private:
  struct Segment {
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    // Open while the segment takes appends or owes a sync.
    base::Fd fd;
    // Written since the last successful Sync.
    bool dirty = false;
  };

  SegmentLog(SegmentLogSettings settings, base::Fd dir_fd);
  std::string PathOf(std::uint64_t segment) const;
  // Cuts the newest segment's torn tail, when it can.
  void CutTornTail(LogRecovery* recovery);
  // Creates the next segment, at the first number from next_number_ that
  // nothing takes, and appends to it from now on.
  base::Result<void> StartNext();
  // Writes data at the end of the current segment.
  base::Result<void> Write(std::string_view data);
  // Undoes everything after synced_ and seals the log there.
  base::Result<void> CutBack();
  // After a failed write or sync: the cut-back, and err with what became
  // of it.
  base::Result<void> Failed(base::Error err);

  const SegmentLogSettings settings_;
  Env& env_;
  base::Fd dir_fd_;
  // Kept segments, oldest first.
  std::vector<Segment> segments_;
  // Whether the newest of segments_ takes appends; if not, the next Append
  // begins a new segment.
  bool open_ = false;
  std::uint64_t next_number_ = 1;
  std::uint64_t bytes_ = 0;
  // The end the last successful Sync covered (or Open found).
  LogPosition synced_;
  bool dir_dirty_ = false;
  // Why a cut-back is still owed, "" when none is.
  std::string broken_;
  std::vector<std::uint64_t> unreadable_;  // kept, renamed, by DropBefore
};

}  // namespace harrowlark::receiver
