#include "receiver/store/segment_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <thread>

#include "receiver/store/segment_format.h"

namespace harrowlark::receiver {

namespace fmt = segment_format;
using base::Error;
using base::Fail;
using base::Result;

Result<SegmentListing> ListSegments(Env& env, const std::string& dir) {
  std::vector<DirEntry> names;
  if (env.ListDir(dir, names) != 0) return Fail(Error::FromErrno("read directory " + dir, errno));
  SegmentListing out;
  for (const DirEntry& e : names) {
    std::string_view name = e.name;
    const bool kept = name.ends_with(fmt::kUnreadableSuffix);
    if (kept) name.remove_suffix(fmt::kUnreadableSuffix.size());
    const auto n = fmt::ParseSegmentName(name);
    if (!n) continue;
    if (kept) {
      out.max_ours = std::max(out.max_ours, *n);
      continue;
    }
    struct stat st {};
    if (env.FstatAt(AT_FDCWD, dir + "/" + e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed while we looked: its number is no longer taken. Any other
      // failure is left for the open of the file to meet and count.
      if (errno == ENOENT) continue;
      st.st_mode = S_IFREG;
      st.st_size = 0;
    }
    if (S_ISREG(st.st_mode)) {
      out.max_ours = std::max(out.max_ours, *n);
      out.segments.emplace_back(*n, static_cast<std::uint64_t>(st.st_size));
    } else {
      out.others.push_back(*n);
    }
  }
  std::sort(out.segments.begin(), out.segments.end());
  std::sort(out.others.begin(), out.others.end());
  return out;
}

OpenedSegment OpenSegment(Env& env, const std::string& path, int flags) {
  OpenedSegment out;
  // O_NONBLOCK: a FIFO under a segment's name opens at once instead of
  // waiting for a writer; O_NOFOLLOW: a symlink fails (ELOOP) rather than
  // handing over whatever it points at.
  out.fd.reset(env.Open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.fd.valid()) {
    out.err = errno;
    // ELOOP: a symlink; EISDIR: a directory opened for writing; ENXIO: a
    // socket, or a FIFO with no reader opened for writing.
    out.not_a_segment = out.err == ELOOP || out.err == EISDIR || out.err == ENXIO;
    return out;
  }
  struct stat st {};
  if (env.Fstat(out.fd.get(), &st) != 0) {
    out.err = errno;
    out.fd.reset();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.fd.reset();
    out.not_a_segment = true;
    return out;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

SegmentScanner::SegmentScanner(Env& env, int fd, std::string path, std::uint64_t from,
                               std::uint64_t limit, ReadRetries& retries)
    : env_(env),
      fd_(fd),
      path_(std::move(path)),
      retries_(retries),
      pos_(from),
      limit_(limit),
      block_(fmt::kBlockSize, '\0') {}

bool SegmentScanner::Next(std::string& entry, std::uint64_t& end) {
  bool in_entry = false;
  std::uint64_t entry_at = 0;
  for (;;) {
    const std::uint64_t at = pos_;
    const Record rec = NextRecord();
    switch (rec.kind) {
      case Kind::kEnd:
        if (in_entry) Lost(entry_at, pos_ - entry_at, "entry cut short");
        return false;
      case Kind::kUnreadable:
        if (in_entry) Unreadable(at - entry_at);
        in_entry = false;
        Unreadable(pos_ - at);
        lost_to_read_ = true;
        continue;
      case Kind::kBad:
        if (in_entry) Lost(entry_at, at - entry_at, "entry lost a fragment");
        in_entry = false;
        Corrupt(at, pos_ - at, rec.why);
        continue;
      case Kind::kRecord:
        break;
    }
    switch (rec.type) {
      case fmt::kFullType:
        if (in_entry) Lost(entry_at, at - entry_at, "entry without its last fragment");
        entry.assign(rec.payload);
        end = pos_;
        lost_to_read_ = false;
        damage_since_entry_.clear();
        unreadable_since_entry_ = false;
        return true;
      case fmt::kFirstType:
        if (in_entry) Lost(entry_at, at - entry_at, "entry without its last fragment");
        lost_to_read_ = false;
        in_entry = true;
        entry_at = at;
        entry.assign(rec.payload);
        break;
      default:  // kMiddleType, kLastType: NextRecord returns no other
        if (!in_entry) {
          Lost(at, pos_ - at, "fragment without its first");
          break;
        }
        entry.append(rec.payload);
        if (rec.type == fmt::kLastType) {
          end = pos_;
          damage_since_entry_.clear();
          unreadable_since_entry_ = false;
          return true;
        }
        break;
    }
  }
}

void SegmentScanner::Corrupt(std::uint64_t at, std::uint64_t bytes, std::string_view why) {
  if (bytes == 0) return;
  corrupt_bytes_ += bytes;
  std::string text = path_ + " at offset " + std::to_string(at) + ": " + std::string(why);
  if (first_damage_.empty()) first_damage_ = text;
  if (damage_since_entry_.empty()) damage_since_entry_ = std::move(text);
}

void SegmentScanner::Unreadable(std::uint64_t bytes) {
  if (bytes == 0) return;
  unreadable_bytes_ += bytes;
  unreadable_since_entry_ = true;
}

void SegmentScanner::Lost(std::uint64_t at, std::uint64_t bytes, std::string_view why) {
  if (lost_to_read_) {
    Unreadable(bytes);
  } else {
    Corrupt(at, bytes, why);
  }
}

bool SegmentScanner::Load(std::uint64_t block_start) {
  if (loaded_ && block_start == block_start_) return true;
  loaded_ = false;
  const std::uint64_t want = std::min<std::uint64_t>(fmt::kBlockSize, limit_ - block_start);
  for (int attempt = 1;; ++attempt) {
    std::size_t got = 0;
    int err = 0;
    while (got < want) {
      const ssize_t n =
          env_.Pread(fd_, block_.data() + got, want - got, static_cast<off_t>(block_start + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (err == 0) {
      // The file ends here: so does this segment.
      if (got < want) limit_ = block_start + got;
      loaded_ = true;
      block_start_ = block_start;
      block_len_ = got;
      return true;
    }
    if (attempt >= kReadTries || retries_.exhausted) {
      retries_.exhausted = true;
      read_error_ = err;
      return false;
    }
    std::this_thread::sleep_for(kReadRetryWaits[attempt - 1]);
  }
}

bool SegmentScanner::IntactAt(std::size_t in) const {
  if (fmt::kBlockSize - in < fmt::kHeaderSize || block_len_ - in < fmt::kHeaderSize) return false;
  const char* p = block_.data() + in;
  // The type first: it rules out zeros and most garbage without a checksum.
  const auto type = static_cast<std::uint8_t>(p[6]);
  if (type == fmt::kZeroType || type > fmt::kMaxRecordType) return false;
  const fmt::RecordHeader h = fmt::ParseHeader(p);
  const std::size_t size = fmt::kHeaderSize + h.length;
  if (size > fmt::kBlockSize - in || size > block_len_ - in) return false;
  return fmt::RecordCrc(h.type, std::string_view(p + fmt::kHeaderSize, h.length)) == h.masked_crc;
}

const char* SegmentScanner::WhyBad(std::size_t in) const {
  const std::size_t avail = block_len_ - in;
  if (avail < fmt::kHeaderSize) return "torn record header";
  const fmt::RecordHeader h = fmt::ParseHeader(block_.data() + in);
  // Zeros are never written as a record: space the file gained without its
  // data (a crash, a write-back a failed sync lost) or zeroed.
  if (h.masked_crc == 0 && h.length == 0 && h.type == fmt::kZeroType) return "zeroed bytes";
  const std::size_t size = fmt::kHeaderSize + h.length;
  if (size > fmt::kBlockSize - in) return "impossible record length";
  if (size > avail) return "torn record";
  if (h.type == fmt::kZeroType || h.type > fmt::kMaxRecordType) return "bad record type";
  return "checksum mismatch";
}

std::size_t SegmentScanner::Resync(std::size_t in) const {
  const fmt::RecordHeader h = fmt::ParseHeader(block_.data() + in);
  const std::size_t after = in + fmt::kHeaderSize + h.length;
  // A plausible length is far likelier right and the payload damaged than
  // the other way round: when an intact record (or the block's or the
  // data's end) follows right after it, only this record is lost, and the
  // bytes of its payload are never searched for records.
  if (h.type != fmt::kZeroType && h.type <= fmt::kMaxRecordType && after <= block_len_ &&
      (after == block_len_ || fmt::kBlockSize - after < fmt::kHeaderSize || IntactAt(after))) {
    return after;
  }
  // Otherwise the next intact record in the block: a header whose length,
  // type and checksum agree. A match by chance needs a 32-bit checksum to
  // agree, and the fragment sequence must still make sense after it.
  for (std::size_t i = in + 1; i + fmt::kHeaderSize <= block_len_; ++i) {
    if (IntactAt(i)) return i;
  }
  return block_len_;
}

SegmentScanner::Record SegmentScanner::NextRecord() {
  for (;;) {
    if (pos_ >= limit_) return Record{};
    const std::uint64_t block_start = pos_ - pos_ % fmt::kBlockSize;
    if (!Load(block_start)) {
      if (first_unreadable_.empty()) {
        first_unreadable_ = path_ + " at offset " + std::to_string(pos_) + ": " +
                            Error::FromErrno("read", read_error_).Text();
      }
      // Nothing of the block can be trusted, nor told apart: skip it whole.
      pos_ = std::min<std::uint64_t>(block_start + fmt::kBlockSize, limit_);
      return Record{.kind = Kind::kUnreadable};
    }
    if (pos_ >= limit_) return Record{};
    const std::size_t in = static_cast<std::size_t>(pos_ - block_start);
    const std::size_t block_left = fmt::kBlockSize - in;
    if (block_left < fmt::kHeaderSize) {
      // The block's trailer: no record fits, the next starts the next block.
      pos_ = std::min<std::uint64_t>(pos_ + block_left, limit_);
      continue;
    }
    if (IntactAt(in)) {
      const fmt::RecordHeader h = fmt::ParseHeader(block_.data() + in);
      const std::string_view payload(block_.data() + in + fmt::kHeaderSize, h.length);
      pos_ += fmt::kHeaderSize + h.length;
      return Record{.kind = Kind::kRecord, .type = h.type, .payload = payload};
    }
    const char* why = WhyBad(in);
    pos_ = block_start + Resync(in);
    return Record{.kind = Kind::kBad, .why = why};
  }
}

namespace {

std::string Join(const std::string& dir, std::uint64_t segment) {
  return dir + "/" + fmt::SegmentName(segment);
}

bool Contains(const std::vector<std::uint64_t>& sorted, std::uint64_t n) {
  return std::binary_search(sorted.begin(), sorted.end(), n);
}

// The failures of open that pass and say nothing of the file.
bool OutOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

}  // namespace

Result<LogRead> ReadLog(const std::string& dir, LogPosition from, LogPosition until,
                        std::size_t max_entries, std::size_t max_bytes, Env& env) {
  LogRead out;
  out.next_from = from;
  // Listed only when needed: to find the first segment, or the next one
  // after a missing file.
  std::optional<SegmentListing> listing;
  const auto list = [&]() -> Result<void> {
    if (listing) return {};
    auto l = ListSegments(env, dir);
    if (!l) return std::unexpected(l.error());
    listing = std::move(*l);
    return {};
  };
  // The next number after `after` that a segment or a non-segment takes.
  const auto next_taken = [&](std::uint64_t after) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> next;
    for (const auto& [n, size] : listing->segments) {
      if (n > after) {
        next = n;
        break;
      }
    }
    for (const std::uint64_t n : listing->others) {
      if (n > after && (!next || n < *next)) next = n;
    }
    return next;
  };
  if (from.segment == 0) {
    if (auto l = list(); !l) return std::unexpected(l.error());
    if (listing->segments.empty()) return out;
    from = {listing->segments.front().first, 0};
    out.next_from = std::min(from, until);
  }
  ReadRetries retries;
  std::uint64_t seg = from.segment;
  std::uint64_t off = from.offset;
  // On to the next segment's start; false once `until`'s segment is done.
  const auto step = [&] {
    if (seg >= until.segment) {
      out.next_from = until;
      return false;
    }
    ++seg;
    off = 0;
    out.next_from = {seg, off};
    return true;
  };
  std::size_t bytes = 0;
  std::string entry;
  // A gap waits to be counted until a segment with an intact entry follows.
  std::uint64_t gap = 0;
  std::string gap_what;
  const auto unreadable = [&](std::uint64_t n, std::uint64_t count, const std::string& what) {
    if (count == 0) return;
    out.unreadable_bytes += count;
    if (out.unreadable_what.empty()) out.unreadable_what = what;
    if (!Contains(out.unreadable_segments, n)) out.unreadable_segments.push_back(n);
  };
  while (LogPosition{seg, off} < until) {
    const std::string path = Join(dir, seg);
    OpenedSegment file = OpenSegment(env, path, O_RDONLY);
    for (int attempt = 1;
         !file.fd.valid() && file.err == EIO && attempt < kReadTries && !retries.exhausted;
         ++attempt) {
      std::this_thread::sleep_for(kReadRetryWaits[attempt - 1]);
      file = OpenSegment(env, path, O_RDONLY);
    }
    if (!file.fd.valid() && !file.not_a_segment) {
      if (OutOfResources(file.err)) return Fail(Error::FromErrno("open " + path, file.err));
      if (file.err != ENOENT) {
        // The file is there but cannot be read at all: all of it is lost
        // to this read, as far as the listing tells its size.
        retries.exhausted = true;
        if (auto l = list(); !l) return std::unexpected(l.error());
        std::uint64_t size = 0;
        for (const auto& [n, s] : listing->segments) {
          if (n == seg) size = s;
        }
        const std::uint64_t end = seg == until.segment ? until.offset : size;
        unreadable(seg, end > off ? end - off : 0,
                   path + " at offset " + std::to_string(off) + ": " +
                       Error::FromErrno("open", file.err).Text());
        if (!step()) break;
        continue;
      }
      if (auto l = list(); !l) return std::unexpected(l.error());
      const auto next = next_taken(seg);
      if (gap_what.empty()) gap_what = path + ": segment file missing";
      if (!next || *next > until.segment) {
        out.next_from = until;
        break;
      }
      gap += *next - seg;
      seg = *next;
      off = 0;
      out.next_from = {seg, off};
      continue;
    }
    if (file.not_a_segment) {
      // Its number is taken, by nothing of ours: neither read nor missing.
      if (!step()) break;
      continue;
    }
    const std::uint64_t limit = seg == until.segment ? until.offset : file.size;
    SegmentScanner scan(env, file.fd.get(), path, off, std::min(limit, file.size), retries);
    bool full = false;
    for (;;) {
      if (out.entries.size() >= max_entries || (bytes >= max_bytes && !out.entries.empty())) {
        full = true;
        break;
      }
      std::uint64_t end = 0;
      if (!scan.Next(entry, end)) break;
      if (gap > 0) {
        out.missing_segments += gap;
        if (out.corrupt_what.empty()) out.corrupt_what = gap_what;
        gap = 0;
      }
      bytes += entry.size();
      out.entries.push_back(std::move(entry));
      out.next.push_back({seg, end});
      out.next_from = {seg, end};
    }
    // A gap followed by no intact entry is forgotten, not carried further.
    gap = 0;
    gap_what.clear();
    out.corrupt_bytes += scan.corrupt_bytes();
    if (out.corrupt_what.empty()) out.corrupt_what = scan.first_damage();
    unreadable(seg, scan.unreadable_bytes(), scan.first_unreadable());
    if (full || !step()) break;
  }
  return out;
}

}  // namespace harrowlark::receiver
