#include "receiver/store/segment_log.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "receiver/store/segment_format.h"

namespace harrowlark::receiver {

namespace fmt = segment_format;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// Names taken by things not ours (directories, FIFOs, stray files) that a
// new segment steps over before giving up.
constexpr int kMaxTakenNumbers = 1000;

// fdatasync (data_only) or fsync of fd, through interruptions: 0 or the errno.
int RetrySync(Env& env, int fd, bool data_only) {
  for (;;) {
    if ((data_only ? env.Fdatasync(fd) : env.Fsync(fd)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
int Fdatasync(Env& env, int fd) { return RetrySync(env, fd, true); }
// Makes the directory's entries (segments created or removed) durable.
int SyncDir(Env& env, int fd) { return RetrySync(env, fd, false); }

}  // namespace

SegmentLog::SegmentLog(SegmentLogSettings settings, base::Fd dir_fd)
    : settings_(std::move(settings)), env_(*settings_.env), dir_fd_(std::move(dir_fd)) {}

SegmentLog::~SegmentLog() = default;

std::string SegmentLog::PathOf(std::uint64_t segment) const {
  return settings_.dir + "/" + fmt::SegmentName(segment);
}

Result<std::unique_ptr<SegmentLog>> SegmentLog::Open(const SegmentLogSettings& settings,
                                                     LogRecovery* recovery) {
  if (recovery != nullptr) *recovery = {};
  Env& env = *settings.env;
  base::Fd dir_fd(env.Open(settings.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return Fail(Error::FromErrno("open " + settings.dir, errno));
  auto listing = ListSegments(env, settings.dir);
  if (!listing) return std::unexpected(listing.error());

  std::unique_ptr<SegmentLog> log(new SegmentLog(settings, std::move(dir_fd)));
  for (const auto& [n, size] : listing->segments) {
    log->segments_.push_back({.number = n, .size = size});
    log->bytes_ += size;
  }
  log->next_number_ = listing->max_ours + 1;
  if (!log->segments_.empty()) log->CutTornTail(recovery);
  // Left for the first Append to try again when it fails (a read-only or
  // full file system); the directory's sync comes with the first Sync,
  // before anything in the new segment is acknowledged.
  (void)log->StartNext();
  log->synced_ = log->end();
  return log;
}

void SegmentLog::CutTornTail(LogRecovery* recovery) {
  Segment& last = segments_.back();
  const std::string path = PathOf(last.number);
  OpenedSegment file = OpenSegment(env_, path, O_RDONLY);
  if (!file.fd.valid()) return;  // a reader finds out what it is
  // Appends never go on in this segment; the cut is for readers, who would
  // count what a crash tore as damage. Only what no intact entry follows
  // is cut, and nothing when a part could not be read: an entry may lie
  // after it.
  ReadRetries retries;
  SegmentScanner scan(env_, file.fd.get(), path, 0, file.size, retries);
  std::string entry;
  std::uint64_t end = 0;
  std::vector<std::uint64_t> ends;
  while (scan.Next(entry, end)) ends.push_back(end);
  const std::uint64_t keep = ends.empty() ? 0 : ends.back();
  if (file.size <= keep || scan.unreadable_since_entry()) return;
  // How a reader gets past damage may depend on the bytes after it (a bad
  // record whose length ends where the data does is skipped whole): the cut
  // is made only when a reader of what it leaves finds the very same
  // entries, so that it can never take one a reader would deliver. Only
  // the block the cut falls in reads differently, so the check starts at
  // the last entry's end before it.
  const std::uint64_t cut_block = keep - keep % fmt::kBlockSize;
  auto first = std::upper_bound(ends.begin(), ends.end(), cut_block);
  const std::uint64_t from = first == ends.begin() ? 0 : *std::prev(first);
  SegmentScanner check(env_, file.fd.get(), path, from, keep, retries);
  for (; first != ends.end(); ++first) {
    if (!check.Next(entry, end) || end != *first) return;
  }
  const std::uint64_t cut = file.size - keep;
  const std::string& why = scan.damage_since_entry();
  // why names the file too; the line names it once.
  const std::string what = path + ": cut " + std::to_string(cut) +
                           " bytes after the last whole entry, at offset " + std::to_string(keep) +
                           " (" + (why.empty() ? "torn record" : why.substr(path.size() + 1)) + ")";
  OpenedSegment rw = OpenSegment(env_, path, O_RDWR);
  int err = rw.fd.valid() ? 0 : (rw.err != 0 ? rw.err : EINVAL);
  if (err == 0 && env_.Ftruncate(rw.fd.get(), static_cast<off_t>(keep)) != 0) err = errno;
  if (err == 0) err = Fdatasync(env_, rw.fd.get());
  if (recovery == nullptr) return;
  if (err != 0) {
    // Readers count it as damage instead.
    recovery->what = what + ", which failed: " + Error::FromErrno("truncate", err).Text();
    return;
  }
  bytes_ -= cut;
  last.size = keep;
  recovery->cut_bytes = cut;
  recovery->what = what;
}

LogPosition SegmentLog::end() const {
  // While a cut-back is owed, what lies past the last sync is not the
  // log's: a reader that went there could pass offsets written again.
  if (!broken_.empty()) return synced_;
  if (open_) return {segments_.back().number, segments_.back().size};
  return {next_number_, 0};
}

LogPosition SegmentLog::begin() const {
  return segments_.empty() ? end() : LogPosition{segments_.front().number, 0};
}

std::optional<std::uint64_t> SegmentLog::SegmentSize(std::uint64_t segment) const {
  if (segment == end().segment) return end().offset;
  for (const Segment& s : segments_) {
    if (s.number == segment) return s.size;
  }
  return std::nullopt;
}

bool SegmentLog::MarkUnreadable(std::uint64_t segment) {
  if (std::find(unreadable_.begin(), unreadable_.end(), segment) != unreadable_.end()) return false;
  unreadable_.push_back(segment);
  return true;
}

Result<void> SegmentLog::StartNext() {
  std::uint64_t n = next_number_;
  base::Fd fd;
  for (int taken = 0;; ++taken, ++n) {
    fd.reset(env_.Open(PathOf(n), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                       0600));
    if (fd.valid()) break;
    // Something not ours has the name: never written into nor followed.
    if (errno != EEXIST || taken == kMaxTakenNumbers) {
      return Fail(Error::FromErrno("create " + PathOf(n), errno));
    }
  }
  if (open_ && !segments_.back().dirty) segments_.back().fd.reset();
  segments_.push_back({.number = n, .size = 0, .fd = std::move(fd)});
  open_ = true;
  next_number_ = n + 1;
  dir_dirty_ = true;
  return {};
}

Result<void> SegmentLog::Write(std::string_view data) {
  if (data.empty()) return {};
  Segment& s = segments_.back();
  // Before the write: a failed one may have written part of it.
  s.dirty = true;
  if (env_.PwriteAll(s.fd.get(), data.data(), data.size(), static_cast<off_t>(s.size)) != 0) {
    return Fail(Error::FromErrno("write " + PathOf(s.number), errno));
  }
  s.size += data.size();
  bytes_ += data.size();
  return {};
}

Result<void> SegmentLog::CutBack() {
  // Sealed whatever becomes of the cut: the next Append begins a new segment.
  open_ = false;
  // Segments made since the last Sync hold nothing it covered.
  while (!segments_.empty() && segments_.back().number > synced_.segment) {
    Segment& s = segments_.back();
    s.fd.reset();
    const std::string path = PathOf(s.number);
    if (env_.Unlink(path) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("remove " + path, errno));
    }
    dir_dirty_ = true;
    bytes_ -= s.size;
    segments_.pop_back();
  }
  if (!segments_.empty() && segments_.back().number == synced_.segment && segments_.back().dirty) {
    Segment& s = segments_.back();
    const std::string path = PathOf(s.number);
    if (!s.fd.valid()) {
      OpenedSegment file = OpenSegment(env_, path, O_RDWR);
      if (!file.fd.valid()) return Fail(Error::FromErrno("open " + path, file.err));
      s.fd = std::move(file.fd);
    }
    if (env_.Ftruncate(s.fd.get(), static_cast<off_t>(synced_.offset)) != 0) {
      return Fail(Error::FromErrno("truncate " + path, errno));
    }
    // The cut itself must last: bytes a failed sync covered that came back
    // after a crash would be read as entries, or as damage.
    if (const int e = Fdatasync(env_, s.fd.get()); e != 0) {
      return Fail(Error::FromErrno("sync " + path, e));
    }
    bytes_ -= s.size - synced_.offset;
    s.size = synced_.offset;
    s.dirty = false;
    s.fd.reset();
  }
  // Numbers of the removed segments are free again, so no gap is left
  // that a reader would take for a lost segment; nothing ever read them.
  next_number_ = segments_.empty() || segments_.back().number < synced_.segment
                     ? synced_.segment
                     : segments_.back().number + 1;
  return {};
}

Result<void> SegmentLog::Failed(Error err) {
  auto cut = CutBack();
  if (cut) return Fail(std::move(err));
  broken_ = cut.error().Text();
  // The failed call's errno stays the error's, so a full disk is still told
  // apart from a broken one.
  const std::string& text = err.Text();
  return Fail(Error::FromErrno(text.substr(0, text.rfind(": ")) + " (and cutting it back failed: " +
                                   broken_ + "; no appends until that succeeds)",
                               err.Errno()));
}

Result<void> SegmentLog::Append(std::span<const std::string_view> entries) {
  if (!broken_.empty()) {
    if (auto cut = CutBack(); !cut) {
      broken_ = cut.error().Text();
      const std::string& text = broken_;
      return Fail(
          Error::FromErrno("segment log takes no appends until it is cut back to its last "
                           "sync (" +
                               text.substr(0, text.rfind(": ")) + ")",
                           cut.error().Errno()));
    }
    broken_.clear();
  }
  if (!open_) {
    // Nothing is written yet, so nothing to cut back.
    if (auto r = StartNext(); !r) return r;
  }
  std::string buf;
  for (const std::string_view entry : entries) {
    const std::uint64_t offset = segments_.back().size;
    if (offset + buf.size() >= settings_.segment_bytes && offset + buf.size() > 0) {
      if (auto r = Write(buf); !r) return Failed(r.error());
      buf.clear();
      if (auto r = StartNext(); !r) return Failed(r.error());
    }
    std::string_view left = entry;
    bool first = true;
    do {
      const std::uint64_t at = segments_.back().size + buf.size();
      std::size_t block_left = fmt::kBlockSize - static_cast<std::size_t>(at % fmt::kBlockSize);
      if (block_left < fmt::kHeaderSize) {
        buf.append(block_left, '\0');
        block_left = fmt::kBlockSize;
      }
      const std::size_t n = std::min(left.size(), block_left - fmt::kHeaderSize);
      const bool last = n == left.size();
      const std::uint8_t type = first && last ? fmt::kFullType
                                : first       ? fmt::kFirstType
                                : last        ? fmt::kLastType
                                              : fmt::kMiddleType;
      fmt::AppendRecord(buf, type, left.substr(0, n));
      left.remove_prefix(n);
      first = false;
    } while (!left.empty());
  }
  if (auto r = Write(buf); !r) return Failed(r.error());
  return {};
}

Result<void> SegmentLog::Sync() {
  if (!broken_.empty()) {
    return Fail("segment log not cut back to its last sync (" + broken_ + ")");
  }
  // Only segments from the one the last Sync ended in can owe one.
  for (Segment& s : segments_) {
    if (s.number < synced_.segment || !s.dirty) continue;
    if (const int e = Fdatasync(env_, s.fd.get()); e != 0) {
      return Failed(Error::FromErrno("sync " + PathOf(s.number), e));
    }
  }
  if (dir_dirty_) {
    if (const int e = SyncDir(env_, dir_fd_.get()); e != 0) {
      return Failed(Error::FromErrno("sync " + settings_.dir, e));
    }
    dir_dirty_ = false;
  }
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    Segment& s = segments_[i];
    if (s.number < synced_.segment) continue;
    s.dirty = false;
    if (!(open_ && i + 1 == segments_.size())) s.fd.reset();
  }
  synced_ = end();
  return {};
}

Result<void> SegmentLog::DropBefore(LogPosition pos) {
  std::size_t removed = 0;
  Result<void> result;
  // The newest stays (see the header); it is also the one appended to.
  while (removed + 1 < segments_.size() && segments_[removed].number < pos.segment) {
    const Segment& s = segments_[removed];
    const std::string path = PathOf(s.number);
    const auto kept = std::find(unreadable_.begin(), unreadable_.end(), s.number);
    if (kept != unreadable_.end()) {
      // What the disk could not read is the operator's to look at or remove.
      if (env_.Rename(path, path + std::string(fmt::kUnreadableSuffix)) != 0 && errno != ENOENT) {
        result = Fail(Error::FromErrno("rename " + path, errno));
        break;
      }
      unreadable_.erase(kept);
    } else if (env_.Unlink(path) != 0 && errno != ENOENT) {
      result = Fail(Error::FromErrno("remove " + path, errno));
      break;
    }
    bytes_ -= s.size;
    ++removed;
  }
  segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(removed));
  if (removed > 0) {
    if (const int e = SyncDir(env_, dir_fd_.get()); e != 0) {
      dir_dirty_ = true;
      if (result) result = Fail(Error::FromErrno("sync " + settings_.dir, e));
    }
  }
  return result;
}

}  // namespace harrowlark::receiver
