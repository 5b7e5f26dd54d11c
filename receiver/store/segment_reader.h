// Reading the spool's segment log (format in segment_format.h): the entries
// between two positions, with damage and unreadable stretches stepped over
// and counted, and the listing of segment files the reader and the log
// (segment_log.h) both go by.
//
// What counts as a segment: a regular file named like one. A directory,
// FIFO, symlink or anything else under such a name is never opened blocking
// nor followed; it takes its number (the log never makes a segment of it)
// and is otherwise left alone.
//
// Thread rule: ReadLog and a SegmentScanner use descriptors of their own and
// may run on any thread, beside the log's appends below an end() it took.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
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
  std::string unreadable_what;                     // for a log line, names the file and offset
  std::vector<std::uint64_t> unreadable_segments;  // segments with such a part
};

// Reads entries from `from` (a position an earlier read or end() gave, or
// {0,0} for the first segment's start) up to `until` (exclusive), at most
// max_entries and about max_bytes (at least one entry when there is one).
//
// Crosses segment ends. A bad record (checksum, impossible length or type,
// zeros, a fragment out of sequence) costs only the entries it overlaps: the
// reader goes on at the next intact record of the same block. A stretch the
// disk cannot read (after kReadTries tries) costs the block it lies in, or
// the segment when the file cannot even be opened, and is counted apart
// from damage; entries before and after it are returned.
//
// A segment number no file takes is counted missing only when a segment
// holding an intact entry follows it: a gap before a stray, empty or wholly
// damaged file is no evidence that segments ever were there, so it is not
// reported as records lost. A number taken by a non-segment is not missing.
//
// Fails only when it cannot go on at all: the directory cannot be listed
// when the reader needs to (for the first segment, or the one after a
// missing file), or no file can be opened for want of descriptors or memory
// (EMFILE, ENFILE, ENOMEM), which passes. The error names what failed.
base::Result<LogRead> ReadLog(const std::string& dir, LogPosition from, LogPosition until,
                              std::size_t max_entries, std::size_t max_bytes,
                              Env& env = DefaultEnv());

// A read the disk fails is tried this many times in all, waiting 50 ms and
// then 150 ms between tries (about 200 ms): long enough for a path or a
// controller that recovers, short enough that a drain does not stand still.
// Once one stretch has failed every try, later failures in the same ReadLog
// (or Open) are not waited for again, so a dead disk costs 200 ms a read.
inline constexpr int kReadTries = 3;
inline constexpr std::chrono::milliseconds kReadRetryWaits[kReadTries - 1] = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(150)};

// What a directory holds under segment names.
struct SegmentListing {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // number, size; ascending
  std::vector<std::uint64_t> others;  // numbers a non-segment takes; ascending
  // The highest number a segment of ours takes, those kept as unreadable
  // included. A new segment follows it, stepping over numbers a non-segment
  // takes, so that no gap opens that a reader would count as missing.
  std::uint64_t max_ours = 0;
};
// Fails, naming the directory, when it cannot be listed.
base::Result<SegmentListing> ListSegments(Env& env, const std::string& dir);

// An opened segment file: fd valid, or err (ENOENT when there is none), or
// not_a_segment when the name holds anything but a regular file.
struct OpenedSegment {
  base::Fd fd;
  std::uint64_t size = 0;
  int err = 0;
  bool not_a_segment = false;
};
// Opens path with flags plus O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks
// that it is a regular file.
OpenedSegment OpenSegment(Env& env, const std::string& path, int flags);

// Shared by the reads of one ReadLog (or one Open): whether a stretch has
// already failed every try.
struct ReadRetries {
  bool exhausted = false;
};

// Reads the entries of one segment file between two offsets, a block at a
// time, and tells what it had to skip.
class SegmentScanner {
 public:
  // limit: where reading stops; past the file's end means at the end.
  SegmentScanner(Env& env, int fd, std::string path, std::uint64_t from, std::uint64_t limit,
                 ReadRetries& retries);

  // The next whole entry into entry, its end into end; false at the limit.
  bool Next(std::string& entry, std::uint64_t& end);

  std::uint64_t corrupt_bytes() const { return corrupt_bytes_; }
  std::uint64_t unreadable_bytes() const { return unreadable_bytes_; }
  // The first damage met, "" when none; names the file and offset.
  const std::string& first_damage() const { return first_damage_; }
  // The first stretch that could not be read, "" when none.
  const std::string& first_unreadable() const { return first_unreadable_; }
  // The first damage met after the last entry returned, "" when none.
  const std::string& damage_since_entry() const { return damage_since_entry_; }
  // Whether a stretch after the last entry returned could not be read.
  bool unreadable_since_entry() const { return unreadable_since_entry_; }

 private:
  enum class Kind { kRecord, kBad, kUnreadable, kEnd };
  struct Record {
    Kind kind = Kind::kEnd;
    std::uint8_t type = 0;
    std::string_view payload;
    const char* why = "";
  };

  void Corrupt(std::uint64_t at, std::uint64_t bytes, std::string_view why);
  void Unreadable(std::uint64_t bytes);  // the text names the read that failed
  // Lost bytes of an entry: unreadable when a failed read took part of it.
  void Lost(std::uint64_t at, std::uint64_t bytes, std::string_view why);
  // Makes the block at block_start readable from block_; false when the
  // disk would not give it.
  bool Load(std::uint64_t block_start);
  Record NextRecord();
  // Whether an intact record starts at offset `in` of the loaded block.
  bool IntactAt(std::size_t in) const;
  // Why the record at `in` is not intact.
  const char* WhyBad(std::size_t in) const;
  // Where in the loaded block reading goes on after a bad record at `in`.
  std::size_t Resync(std::size_t in) const;

  Env& env_;
  const int fd_;
  const std::string path_;
  ReadRetries& retries_;
  std::uint64_t pos_;
  std::uint64_t limit_;
  std::string block_;
  bool loaded_ = false;
  std::uint64_t block_start_ = 0;
  std::size_t block_len_ = 0;
  int read_error_ = 0;  // of the last block that could not be read
  // Set by a failed read until the next entry begins: the fragments after
  // it lost their first to the disk, not to damage.
  bool lost_to_read_ = false;
  std::uint64_t corrupt_bytes_ = 0;
  std::uint64_t unreadable_bytes_ = 0;
  std::string first_damage_;
  std::string first_unreadable_;
  std::string damage_since_entry_;
  bool unreadable_since_entry_ = false;
};

}  // namespace harrowlark::receiver
