// The spool's storage: an append-only log of opaque byte entries in
// numbered segment files (format in segment_format.h).
//
// Entries are appended at the end and read from any position an earlier
// read gave; whole segments are removed from the front once everything in
// them has been delivered. Damage after a crash or on a bad disk costs only
// the records it touched: Open cuts a torn tail, and a reader skips a bad
// record and goes on with the next good one.
//
// Thread rule: Append, Sync, end, bytes and DropBefore under the caller's
// one mutex; ReadLog may run on another thread at the same time, reading
// only below an end() the caller took. ReadLog uses its own descriptors.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "receiver/store/env.h"

namespace harrowlark::receiver {

// Where an entry starts in the log: segment number and byte offset in it.
struct LogPosition {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const LogPosition&) const = default;
};

struct SegmentLogSettings {
  std::string dir;                        // exists; the caller locked it
  std::uint64_t segment_bytes = 8 << 20;  // a new segment begins once one reaches this
  Env* env = &DefaultEnv();               // every file operation of the log goes through it
};

// What Open found and cut.
struct LogRecovery {
  std::uint64_t cut_bytes = 0;  // bytes cut from the tail
  std::string what;             // for a log line, "" when nothing was cut; names the file
};

class SegmentLog {
 public:
  // Opens the log in dir, creating the first segment when there is none.
  // The last segment's tail after its last whole entry (a torn or corrupt
  // tail after a crash) is cut off and the cut synced; damage followed by
  // whole entries is left for readers to skip. Files not named like
  // segments are ignored. Fails, naming the file, on an I/O error.
  static base::Result<std::unique_ptr<SegmentLog>> Open(const SegmentLogSettings& settings,
                                                        LogRecovery* recovery);
  SegmentLog(const SegmentLog&) = delete;
  SegmentLog& operator=(const SegmentLog&) = delete;
  ~SegmentLog();

  // Appends the entries after the last, in order; not synced. An entry
  // never spans two segments; a new one begins before an entry when the
  // current one has reached segment_bytes. On a failed write the log is cut
  // back to where this call began (segments it created removed), so no
  // later entry follows a torn one; the error names the file and its
  // Errno() is the failed call's (ENOSPC, EFBIG, EIO). Should even the cut
  // fail, every later Append fails until the log is opened again.
  base::Result<void> Append(std::span<const std::string_view> entries);
  // fdatasync of the segments written since the last Sync, and fsync of the
  // directory when segments were created or removed since. On failure the
  // entries stay in the log (they may be read later, or turn out lost if
  // the disk dropped them); the error names the file.
  base::Result<void> Sync();
  // The position after the last entry appended.
  LogPosition end() const { return {segment_, offset_}; }
  // The start of the first kept segment.
  LogPosition begin() const;
  // The size of a kept segment (the one appended to: its current end);
  // nothing when the log keeps no segment of that number.
  std::optional<std::uint64_t> SegmentSize(std::uint64_t segment) const;
  // DropBefore then keeps this segment as "NNN.seg.unreadable" for an
  // operator to look at, instead of removing it.
  void MarkUnreadable(std::uint64_t segment);
  // Bytes of all segments from the first kept one to end().
  std::uint64_t bytes() const { return earlier_bytes_ + offset_; }

  // Removes every segment numbered below pos.segment (everything in them
  // lies before pos), oldest first, and syncs the directory. The segment
  // being appended to is never removed.
  base::Result<void> DropBefore(LogPosition pos);

 private:
  struct Unsynced {
    std::uint64_t segment;
    base::Fd fd;
  };

  SegmentLog(SegmentLogSettings settings, base::Fd dir_fd);
  std::string PathOf(std::uint64_t segment) const;
  // Closes the current segment and begins the next one.
  base::Result<void> StartNext();
  // Writes data at offset_ of the current segment.
  base::Result<void> Write(std::string_view data);
  // Undoes a failed Append back to begin; an error when that fails too.
  base::Result<void> CutBack(LogPosition begin);

  const SegmentLogSettings settings_;
  base::Fd dir_fd_;
  std::uint64_t segment_ = 0;
  std::uint64_t offset_ = 0;
  base::Fd fd_;
  // Earlier segments still on disk: number and size.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> earlier_;
  std::uint64_t earlier_bytes_ = 0;
  // Segments closed since the last Sync, which still owes them a sync.
  std::vector<Unsynced> unsynced_;
  bool current_dirty_ = false;
  bool dir_dirty_ = false;
  // Set when a failed Append could not be undone: the tail may hold a torn
  // entry that nothing may follow.
  std::string broken_;
  std::vector<std::uint64_t> unreadable_;  // kept, renamed, by DropBefore
};

struct LogRead {
  std::vector<std::string> entries;
  std::vector<LogPosition> next;  // the position after each entry
  // Where the next read goes on: after the last entry, or `until` when the
  // read got there (also when all it met was damage, so a reader never
  // stalls on it).
  LogPosition next_from;
  std::uint64_t corrupt_bytes = 0;     // skipped as corrupt between from and next_from
  std::uint64_t missing_segments = 0;  // segment files missing between from and next_from
  std::string corrupt_what;  // for a log line, names the file and offset of the first damage
  // Bytes skipped because reading them failed even after retries.
  std::uint64_t unreadable_bytes = 0;
  std::string unreadable_what;  // for a log line, names the file and offset
  std::vector<std::uint64_t> unreadable_segments;  // segments with such a part
};

// Reads entries from `from` (a position an earlier read or end() gave, or
// {0,0} for the first segment's start) up to `until` (exclusive), at most
// max_entries and about max_bytes (at least one entry when there is one).
// Crosses segment ends; a missing segment file is skipped and counted. A
// bad record (checksum, impossible length, bad fragment sequence) costs
// only the entry it held, or at worst the rest of its block. Fails only on
// an I/O error, naming the file.
base::Result<LogRead> ReadLog(const std::string& dir, LogPosition from, LogPosition until,
                              std::size_t max_entries, std::size_t max_bytes,
                              Env& env = DefaultEnv());

}  // namespace harrowlark::receiver
