#include "receiver/store/segment_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "receiver/store/segment_format.h"

namespace harrowlark::receiver {

namespace fmt = segment_format;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// The segment files in dir, by number, with their sizes.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ListSegments(Env& env,
                                                                          const std::string& dir) {
  std::vector<DirEntry> names;
  if (env.ListDir(dir, names) != 0) return Fail(Error::FromErrno("read directory " + dir, errno));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const DirEntry& e : names) {
    const auto n = fmt::ParseSegmentName(e.name);
    if (!n) continue;
    struct stat st {};
    if (env.FstatAt(AT_FDCWD, dir + "/" + e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed while we looked: no longer a segment of ours.
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno("stat " + dir + "/" + e.name, errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.emplace_back(*n, static_cast<std::uint64_t>(st.st_size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(const std::string& dir, std::uint64_t segment) {
  return dir + "/" + fmt::SegmentName(segment);
}

// Reads the entries of one segment file between two offsets, a block at a
// time, and tells what it had to skip.
class SegmentScanner {
 public:
  // limit: where reading stops; past the file's end means at the end.
  SegmentScanner(Env& env, int fd, std::string path, std::uint64_t from, std::uint64_t limit)
      : env_(env), fd_(fd), path_(std::move(path)), pos_(from), limit_(limit), block_(fmt::kBlockSize, '\0') {}

  // The next whole entry into entry, its end into end; false at the limit.
  Result<bool> Next(std::string& entry, std::uint64_t& end) {
    bool in_entry = false;
    std::uint64_t entry_at = 0;
    for (;;) {
      const std::uint64_t at = pos_;
      auto rec = NextRecord();
      if (!rec) return std::unexpected(rec.error());
      switch (rec->kind) {
        case Kind::kEnd:
          if (in_entry) {
            Corrupt(entry_at, pos_ - entry_at, "entry cut short");
            in_entry = false;
          }
          return false;
        case Kind::kBad:
          if (in_entry) {
            Corrupt(entry_at, at - entry_at, "entry lost a fragment");
            in_entry = false;
          }
          Corrupt(at, pos_ - at, rec->why);
          continue;
        case Kind::kRecord:
          break;
      }
      switch (rec->type) {
        case fmt::kFullType:
          if (in_entry) {
            Corrupt(entry_at, at - entry_at, "entry without its last fragment");
            in_entry = false;
          }
          entry.assign(rec->payload);
          end = pos_;
          since_entry_.clear();
          return true;
        case fmt::kFirstType:
          if (in_entry) Corrupt(entry_at, at - entry_at, "entry without its last fragment");
          in_entry = true;
          entry_at = at;
          entry.assign(rec->payload);
          break;
        case fmt::kMiddleType:
        case fmt::kLastType:
          if (!in_entry) {
            Corrupt(at, pos_ - at, "fragment without its first");
            break;
          }
          entry.append(rec->payload);
          if (rec->type == fmt::kLastType) {
            end = pos_;
            since_entry_.clear();
            return true;
          }
          break;
        default:
          break;
      }
    }
  }

  std::uint64_t pos() const { return pos_; }
  std::uint64_t corrupt_bytes() const { return corrupt_bytes_; }
  // The first damage met, "" when none.
  const std::string& first_damage() const { return first_damage_; }
  // The first damage met after the last entry returned, "" when none.
  const std::string& damage_since_entry() const { return since_entry_; }

 private:
  enum class Kind { kRecord, kBad, kEnd };
  struct Record {
    Kind kind = Kind::kEnd;
    std::uint8_t type = 0;
    std::string_view payload;
    const char* why = "";
  };

  void Corrupt(std::uint64_t at, std::uint64_t bytes, std::string_view why) {
    if (bytes == 0) return;
    corrupt_bytes_ += bytes;
    std::string text = path_ + " at offset " + std::to_string(at) + ": " + std::string(why);
    if (first_damage_.empty()) first_damage_ = text;
    if (since_entry_.empty()) since_entry_ = std::move(text);
  }

  // Makes the block holding pos_ readable from block_ (up to the limit).
  Result<void> Load(std::uint64_t block_start) {
    if (loaded_ && block_start == block_start_) return {};
    const std::uint64_t want = std::min<std::uint64_t>(fmt::kBlockSize, limit_ - block_start);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          env_.Pread(fd_, block_.data() + got, want - got, static_cast<off_t>(block_start + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("read " + path_, errno));
      }
      if (n == 0) {
        // The file ends here: so does this segment.
        limit_ = block_start + got;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    loaded_ = true;
    block_start_ = block_start;
    block_len_ = got;
    return {};
  }

  Result<Record> NextRecord() {
    for (;;) {
      if (pos_ >= limit_) return Record{};
      const std::uint64_t block_start = pos_ - pos_ % fmt::kBlockSize;
      if (auto r = Load(block_start); !r) return std::unexpected(r.error());
      if (pos_ >= limit_) return Record{};
      const std::size_t in = static_cast<std::size_t>(pos_ - block_start);
      const std::size_t block_left = fmt::kBlockSize - in;
      const std::size_t avail = block_len_ - in;
      if (block_left < fmt::kHeaderSize) {
        // The block's trailer: no record fits, the next starts the next block.
        pos_ = std::min<std::uint64_t>(pos_ + block_left, limit_);
        continue;
      }
      if (avail < fmt::kHeaderSize) {
        pos_ += avail;
        return Record{.kind = Kind::kBad, .why = "torn record header"};
      }
      const char* p = block_.data() + in;
      const fmt::RecordHeader h = fmt::ParseHeader(p);
      if (h.masked_crc == 0 && h.length == 0 && h.type == fmt::kZeroType) {
        // Zeros are never written as a record: space the file gained
        // without its data (a crash) or zeroed. Nothing after them in this
        // block is to be trusted.
        pos_ += avail;
        return Record{.kind = Kind::kBad, .why = "zeroed bytes"};
      }
      const std::size_t size = fmt::kHeaderSize + h.length;
      if (size > block_left) {
        // The length itself is wrong, so nothing in the rest of the block
        // can be found by it; the next block starts with a record again.
        pos_ += avail;
        return Record{.kind = Kind::kBad, .why = "impossible record length"};
      }
      if (size > avail) {
        pos_ += avail;
        return Record{.kind = Kind::kBad, .why = "torn record"};
      }
      const std::string_view payload(p + fmt::kHeaderSize, h.length);
      pos_ += size;
      // A plausible length is trusted to step over just this record: a bad
      // checksum is far likelier a damaged payload than a damaged length,
      // and the next record must pass its own checksum anyway.
      if (h.type == fmt::kZeroType || h.type > fmt::kMaxRecordType) {
        return Record{.kind = Kind::kBad, .why = "bad record type"};
      }
      if (fmt::RecordCrc(h.type, payload) != h.masked_crc) {
        return Record{.kind = Kind::kBad, .why = "checksum mismatch"};
      }
      return Record{.kind = Kind::kRecord, .type = h.type, .payload = payload};
    }
  }

  Env& env_;
  const int fd_;
  const std::string path_;
  std::uint64_t pos_;
  std::uint64_t limit_;
  std::string block_;
  bool loaded_ = false;
  std::uint64_t block_start_ = 0;
  std::size_t block_len_ = 0;
  std::uint64_t corrupt_bytes_ = 0;
  std::string first_damage_;
  std::string since_entry_;
};

int Fdatasync(Env& env, int fd) {
  for (;;) {
    if (env.Fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Makes the directory's entries (segments created or removed) durable.
int SyncDir(Env& env, int fd) {
  for (;;) {
    if (env.Fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

SegmentLog::SegmentLog(SegmentLogSettings settings, base::Fd dir_fd)
    : settings_(std::move(settings)), dir_fd_(std::move(dir_fd)) {}

SegmentLog::~SegmentLog() = default;

std::string SegmentLog::PathOf(std::uint64_t segment) const { return Join(settings_.dir, segment); }

Result<std::unique_ptr<SegmentLog>> SegmentLog::Open(const SegmentLogSettings& settings,
                                                     LogRecovery* recovery) {
  if (recovery != nullptr) *recovery = {};
  base::Fd dir_fd(settings.env->Open(settings.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return Fail(Error::FromErrno("open " + settings.dir, errno));
  // Found now rather than when the first segment fills up.
  if (settings.env->Access(settings.dir, W_OK | X_OK) != 0) {
    return Fail(Error::FromErrno("write in " + settings.dir, errno));
  }
  auto segments = ListSegments(*settings.env, settings.dir);
  if (!segments) return std::unexpected(segments.error());

  std::unique_ptr<SegmentLog> log(new SegmentLog(settings, std::move(dir_fd)));
  if (segments->empty()) {
    const std::string path = log->PathOf(1);
    log->fd_.reset(settings.env->Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!log->fd_.valid()) return Fail(Error::FromErrno("create " + path, errno));
    if (const int e = SyncDir(*settings.env, log->dir_fd_.get()); e != 0) {
      return Fail(Error::FromErrno("sync " + settings.dir, e));
    }
    log->segment_ = 1;
    return log;
  }

  const auto [last, size] = segments->back();
  segments->pop_back();
  log->earlier_ = std::move(*segments);
  for (const auto& [n, bytes] : log->earlier_) log->earlier_bytes_ += bytes;
  log->segment_ = last;
  const std::string path = log->PathOf(last);
  log->fd_.reset(settings.env->Open(path, O_RDWR | O_CLOEXEC));
  if (!log->fd_.valid()) return Fail(Error::FromErrno("open " + path, errno));

  // Appends go on after the last whole entry; whatever follows it is what a
  // crash tore, and an entry appended after it would be read as its part.
  SegmentScanner scan(*settings.env, log->fd_.get(), path, 0, size);
  std::string entry;
  std::uint64_t end = 0;
  std::uint64_t keep = 0;
  for (;;) {
    auto more = scan.Next(entry, end);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    keep = end;
  }
  if (size > keep) {
    if (settings.env->Ftruncate(log->fd_.get(), static_cast<off_t>(keep)) != 0) {
      return Fail(Error::FromErrno("truncate " + path, errno));
    }
    if (const int e = Fdatasync(*settings.env, log->fd_.get()); e != 0) {
      return Fail(Error::FromErrno("sync " + path, e));
    }
    if (recovery != nullptr) {
      recovery->cut_bytes = size - keep;
      const std::string& why = scan.damage_since_entry();
      // why names the file too; the line names it once.
      recovery->what = path + ": cut " + std::to_string(size - keep) +
                       " bytes after the last whole entry, at offset " + std::to_string(keep) +
                       " (" + (why.empty() ? "torn record" : why.substr(path.size() + 1)) + ")";
    }
  }
  log->offset_ = keep;
  return log;
}

Result<void> SegmentLog::Write(std::string_view data) {
  if (data.empty()) return {};
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = settings_.env->Pwrite(fd_.get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(offset_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write " + PathOf(segment_), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  offset_ += data.size();
  current_dirty_ = true;
  return {};
}

Result<void> SegmentLog::StartNext() {
  const std::uint64_t next = segment_ + 1;
  const std::string path = PathOf(next);
  base::Fd fd(settings_.env->Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("create " + path, errno));
  dir_dirty_ = true;
  earlier_.emplace_back(segment_, offset_);
  earlier_bytes_ += offset_;
  unsynced_.push_back({segment_, std::exchange(fd_, std::move(fd))});
  current_dirty_ = false;
  segment_ = next;
  offset_ = 0;
  return {};
}

Result<void> SegmentLog::CutBack(LogPosition begin) {
  std::string failed;
  while (segment_ > begin.segment) {
    const std::string path = PathOf(segment_);
    fd_.reset();
    if (settings_.env->Unlink(path) != 0 && errno != ENOENT && failed.empty()) {
      failed = Error::FromErrno("remove " + path, errno).Text();
    }
    dir_dirty_ = true;
    // The segment before was closed by this call and still owes a sync.
    fd_ = std::move(unsynced_.back().fd);
    unsynced_.pop_back();
    earlier_bytes_ -= earlier_.back().second;
    earlier_.pop_back();
    --segment_;
  }
  current_dirty_ = true;
  offset_ = begin.offset;
  if (settings_.env->Ftruncate(fd_.get(), static_cast<off_t>(begin.offset)) != 0 && failed.empty()) {
    failed = Error::FromErrno("truncate " + PathOf(segment_), errno).Text();
  }
  if (!failed.empty()) return Fail(failed);
  return {};
}

Result<void> SegmentLog::Append(std::span<const std::string_view> entries) {
  if (!broken_.empty()) {
    return Fail("segment log takes no appends until reopened (" + broken_ + ")");
  }
  const LogPosition begin = end();
  std::string buf;
  const auto fail = [&](Error err) -> Result<void> {
    if (auto cut = CutBack(begin); !cut) {
      broken_ = err.Text() + ", then " + cut.error().Text();
      // The write's errno stays the error's, so a full disk is still told
      // apart from a broken one.
      const std::string& text = err.Text();
      return Fail(Error::FromErrno(text.substr(0, text.rfind(": ")) +
                                       " (and cutting it back failed: " + cut.error().Text() +
                                       "; no appends until reopened)",
                                   err.Errno()));
    }
    return Fail(std::move(err));
  };
  for (const std::string_view entry : entries) {
    if (offset_ + buf.size() >= settings_.segment_bytes && offset_ + buf.size() > 0) {
      if (auto r = Write(buf); !r) return fail(r.error());
      buf.clear();
      if (auto r = StartNext(); !r) return fail(r.error());
    }
    std::string_view left = entry;
    bool first = true;
    do {
      const std::uint64_t at = offset_ + buf.size();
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
  if (auto r = Write(buf); !r) return fail(r.error());
  return {};
}

Result<void> SegmentLog::Sync() {
  while (!unsynced_.empty()) {
    if (const int e = Fdatasync(*settings_.env, unsynced_.front().fd.get()); e != 0) {
      return Fail(Error::FromErrno("sync " + PathOf(unsynced_.front().segment), e));
    }
    unsynced_.erase(unsynced_.begin());
  }
  if (current_dirty_) {
    if (const int e = Fdatasync(*settings_.env, fd_.get()); e != 0) {
      return Fail(Error::FromErrno("sync " + PathOf(segment_), e));
    }
    current_dirty_ = false;
  }
  if (dir_dirty_) {
    if (const int e = SyncDir(*settings_.env, dir_fd_.get()); e != 0) {
      return Fail(Error::FromErrno("sync " + settings_.dir, e));
    }
    dir_dirty_ = false;
  }
  return {};
}

LogPosition SegmentLog::begin() const {
  return earlier_.empty() ? LogPosition{segment_, 0} : LogPosition{earlier_.front().first, 0};
}

std::optional<std::uint64_t> SegmentLog::SegmentSize(std::uint64_t segment) const {
  if (segment == segment_) return offset_;
  for (const auto& [n, size] : earlier_) {
    if (n == segment) return size;
  }
  return std::nullopt;
}

void SegmentLog::MarkUnreadable(std::uint64_t segment) {
  if (std::find(unreadable_.begin(), unreadable_.end(), segment) == unreadable_.end()) {
    unreadable_.push_back(segment);
  }
}

Result<void> SegmentLog::DropBefore(LogPosition pos) {
  std::size_t removed = 0;
  Result<void> result;
  for (const auto& [n, size] : earlier_) {
    if (n >= pos.segment) break;
    const std::string path = PathOf(n);
    const auto kept = std::find(unreadable_.begin(), unreadable_.end(), n);
    if (kept != unreadable_.end()) {
      // An operator decides what becomes of a file the disk cannot read.
      if (settings_.env->Rename(path, path + ".unreadable") != 0 && errno != ENOENT) {
        result = Fail(Error::FromErrno("rename " + path, errno));
        break;
      }
      unreadable_.erase(kept);
    } else if (settings_.env->Unlink(path) != 0 && errno != ENOENT) {
      result = Fail(Error::FromErrno("remove " + path, errno));
      break;
    }
    earlier_bytes_ -= size;
    ++removed;
  }
  earlier_.erase(earlier_.begin(), earlier_.begin() + static_cast<std::ptrdiff_t>(removed));
  if (removed > 0) {
    if (const int e = SyncDir(*settings_.env, dir_fd_.get()); e != 0) {
      dir_dirty_ = true;
      if (result) result = Fail(Error::FromErrno("sync " + settings_.dir, e));
    }
  }
  return result;
}

Result<LogRead> ReadLog(const std::string& dir, LogPosition from, LogPosition until,
                        std::size_t max_entries, std::size_t max_bytes, Env& env) {
  LogRead out;
  out.next_from = from;
  // Listed only when needed: to find the first segment, or the next one
  // after a missing file.
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> listing;
  const auto next_existing = [&](std::uint64_t after) -> Result<std::optional<std::uint64_t>> {
    if (!listing) {
      auto l = ListSegments(env, dir);
      if (!l) return std::unexpected(l.error());
      listing = std::move(*l);
    }
    for (const auto& [n, size] : *listing) {
      if (n > after) return n;
    }
    return std::nullopt;
  };
  if (from.segment == 0) {
    auto first = next_existing(0);
    if (!first) return std::unexpected(first.error());
    if (!*first) return out;
    from = {**first, 0};
    out.next_from = std::min(from, until);
  }
  std::uint64_t seg = from.segment;
  std::uint64_t off = from.offset;
  std::size_t bytes = 0;
  std::string entry;
  while (LogPosition{seg, off} < until) {
    const std::string path = Join(dir, seg);
    base::Fd fd(env.Open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno != ENOENT) return Fail(Error::FromErrno("open " + path, errno));
      auto next = next_existing(seg);
      if (!next) return std::unexpected(next.error());
      if (out.corrupt_what.empty()) out.corrupt_what = path + ": segment file missing";
      if (!*next || **next > until.segment) {
        out.missing_segments += until.segment - seg + 1;
        out.next_from = until;
        break;
      }
      out.missing_segments += **next - seg;
      seg = **next;
      off = 0;
      out.next_from = {seg, off};
      continue;
    }
    const std::uint64_t limit =
        seg == until.segment ? until.offset : std::numeric_limits<std::uint64_t>::max();
    SegmentScanner scan(env, fd.get(), path, off, limit);
    bool full = false;
    for (;;) {
      if (out.entries.size() >= max_entries || (bytes >= max_bytes && !out.entries.empty())) {
        full = true;
        break;
      }
      std::uint64_t end = 0;
      auto more = scan.Next(entry, end);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      bytes += entry.size();
      out.entries.push_back(std::move(entry));
      out.next.push_back({seg, end});
      out.next_from = {seg, end};
    }
    out.corrupt_bytes += scan.corrupt_bytes();
    if (out.corrupt_what.empty()) out.corrupt_what = scan.first_damage();
    if (full) break;
    if (seg >= until.segment) {
      out.next_from = until;
      break;
    }
    ++seg;
    off = 0;
    out.next_from = {seg, off};
  }
  return out;
}

}  // namespace harrowlark::receiver
