// Spool::Open and what it finds: the directory, its lock, the log, each
// cursor checked against the log, and what waits.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "receiver/store/spool.h"

namespace harrowlark::receiver {
namespace {

constexpr std::string_view kLockFile = "lock";
// One block of the segment format.
constexpr std::uint64_t kMinSegmentBytes = 32 << 10;
// What one read at Open takes at most.
constexpr std::size_t kCountEntries = 10000;
constexpr std::size_t kCountBytes = 4 << 20;

void Print(const std::string& line) { base::Log().Print("harrowlark-receiver: spool: " + line); }

// Why a cursor's saved position cannot stand against the log, moving it
// where it can: back to its segment's end when past it; to the first
// segment (some entries read twice, none skipped) when it names a segment
// the log does not hold and that no removal explains. "" when it stands.
std::string Check(const SegmentLog& log, LogPosition& pos) {
  if (pos == LogPosition{} || pos == log.end()) return "";
  if (const auto size = log.SegmentSize(pos.segment)) {
    if (pos.offset <= *size) return "";
    const LogPosition was = pos;
    pos.offset = *size;
    return "offset " + std::to_string(was.offset) + " lies past the end of segment " +
           std::to_string(pos.segment) + " (" + std::to_string(*size) +
           " bytes): moved back to that end";
  }
  // Below the first kept segment: what it passed was drained and removed,
  // and the reader starts at the first one kept.
  if (pos.segment < log.begin().segment) return "";
  const LogPosition was = pos;
  pos = {};
  return "segment " + std::to_string(was.segment) + " is not in the spool (its newest is " +
         std::to_string(log.end().segment) +
         " or below): draining from the first segment, some records may be written twice";
}

bool StartsAnyway(int err) { return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO; }

}  // namespace

Spool::Spool(SpoolSettings settings, Env& env, base::Fd lock, std::unique_ptr<SegmentLog> log)
    : settings_(std::move(settings)), env_(env), lock_(std::move(lock)), log_(std::move(log)) {}

Spool::~Spool() = default;

base::Result<std::unique_ptr<Spool>> Spool::Open(const SpoolSettings& settings, Env& env) {
  const std::string& dir = settings.dir;
  const auto fail = [&](base::Error e) {
    return base::Fail(base::Error::Wrap("spool " + base::Quote(dir), std::move(e)));
  };
  for (const std::string& name : settings.cursors) {
    if (!ValidCursorName(name))
      return fail(base::Error::New("bad cursor name " + base::Quote(name)));
  }
  if (env.Mkdir(dir, 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    // A read-only file system may say so of a directory that exists.
    if (err != EROFS || env.Access(dir, F_OK) != 0) {
      return fail(base::Error::FromErrno("create the directory", err));
    }
  }
  const std::string lock_path = dir + "/" + std::string(kLockFile);
  base::Fd lock(env.Open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    // flock needs no write access: a read-only file system still keeps a
    // second gateway out while this one drains what it can read.
    const int err = errno;
    lock.reset(env.Open(lock_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock.valid()) return fail(base::Error::FromErrno("open " + lock_path, err));
  }
  if (env.Flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(base::Error::New(
          "another harrowlark-receiver has it (one gateway, one spool: give each its own)"));
    }
    return fail(base::Error::FromErrno("lock " + lock_path, errno));
  }
  // Only whole segments are removed once drained: segments of at most an
  // eighth of the bound leave a drained spool room for the next outage,
  // where one segment as large as the bound would keep it full for good.
  const std::uint64_t segment_bytes = std::min(
      settings.segment_bytes, std::max<std::uint64_t>(settings.max_bytes / 8, kMinSegmentBytes));
  LogRecovery recovery;
  auto log = SegmentLog::Open({.dir = dir, .segment_bytes = segment_bytes, .env = &env}, &recovery);
  if (!log) return fail(log.error());
  if (!recovery.what.empty()) Print(recovery.what + "; every whole record before them kept");
  std::unique_ptr<Spool> spool(new Spool(settings, env, std::move(lock), std::move(*log)));
  if (auto loaded = spool->LoadCursors(); !loaded) return fail(loaded.error());
  spool->CountWaiting();
  return spool;
}

base::Result<void> Spool::LoadCursors() {
  for (const std::string& name : settings_.cursors) {
    Cursor c{.name = name};
    const std::string file = settings_.dir + "/" + CursorFile(name);
    std::string problem;
    const std::optional<LogPosition> loaded = LoadCursor(env_, settings_.dir, name, problem);
    c.at = loaded.value_or(LogPosition{});
    if (!problem.empty()) {
      corrections_.fetch_add(1, std::memory_order_relaxed);
      Print(problem + "; draining from the first segment, some records may be written twice");
    }
    if (const std::string why = Check(*log_, c.at); !why.empty()) {
      corrections_.fetch_add(1, std::memory_order_relaxed);
      Print(file + ": " + why);
    }
    // Saved now, corrected or not: a directory that cannot be written is
    // found at start, not as 503 for every record. A full, read-only or
    // failing (EIO) file system is no such fault: the store may well take
    // records meanwhile and what the spool holds may still be read, so the
    // gateway starts (and a restart there is no crash loop).
    if (auto saved = SaveCursor(env_, settings_.dir, name, c.at); !saved) {
      const int err = saved.error().Errno();
      if (!StartsAnyway(err)) return base::Fail(saved.error());
      Print(saved.error().Text() + "; starting anyway: records the store fails are answered 503" +
            (err == ENOSPC || err == EDQUOT
                 ? " until the file system has room"
                 : ", and what is drained is written again after a restart"));
      // Nothing is removed past what the corrected position has passed,
      // whatever the file still says.
      c.saved = loaded ? std::min(*loaded, c.at) : LogPosition{};
      c.unsaved = !loaded || c.at != *loaded;
    } else {
      c.saved = c.at;
    }
    cursors_.push_back(std::move(c));
  }
  return {};
}

void Spool::CountWaiting() {
  const LogPosition until = log_->end();
  LogPosition from = until;
  for (const Cursor& c : cursors_) from = std::min(from, c.at);
  const std::int64_t now = std::time(nullptr);
  std::uint64_t counted = 0, corrupt = 0;
  std::string corrupt_what;
  std::optional<base::Error> failed;
  while (from < until) {
    auto read = ReadLog(settings_.dir, from, until, kCountEntries, kCountBytes, env_);
    if (!read) {
      failed = read.error();
      break;
    }
    NoteUnreadable(*read);
    if (corrupt_what.empty()) corrupt_what = read->corrupt_what;
    corrupt += read->corrupt_bytes;
    for (std::size_t i = 0; i < read->entries.size(); ++i) {
      const std::int64_t at = EntryHeldAt(read->entries[i]).value_or(now);
      for (Cursor& c : cursors_) {
        if (!(c.at < read->next[i])) continue;
        if (c.seconds.empty() || c.seconds.back().held_at != at) c.seconds.push_back({at, 0});
        ++c.seconds.back().entries;
        ++c.waiting;
      }
      ++counted;
    }
    if (!(from < read->next_from)) break;
    from = read->next_from;
  }
  if (corrupt > 0) {
    // Counted, as lost, when a cursor passes them.
    Print(std::to_string(corrupt) + " bytes cannot be read (" + corrupt_what +
          "); the records they held are lost, every other one is kept");
  }
  if (failed) {
    // What waits after the failure is not counted, and is read all the same.
    for (Cursor& c : cursors_) c.uncounted = c.at < until;
    Print("cannot count what waits: " + failed->Text() + "; " + std::to_string(counted) +
          " records counted, the drain reads on to the end");
  }
  if (counted > 0) Print(std::to_string(counted) + " records wait to be written to the store");
  Publish();
}

void Spool::NoteUnreadable(const LogRead& read) {
  std::string segments;
  for (const std::uint64_t n : read.unreadable_segments) {
    if (!log_->MarkUnreadable(n)) continue;
    segments += (segments.empty() ? "" : ", ") + std::to_string(n);
  }
  if (segments.empty()) return;
  Print("cannot read " + read.unreadable_what + " even after retries: the records there are lost," +
        " every other one is kept; segment " + segments +
        " is kept as its .seg.unreadable file once drained, for an operator to look at");
}

}  // namespace harrowlark::receiver
