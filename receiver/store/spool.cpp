#include "receiver/store/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "receiver/store/writer.h"

namespace harrowlark::receiver {
namespace {

constexpr std::string_view kPositionFile = "position";
constexpr std::string_view kLockFile = "lock";
// Entries one drain write carries at most, and the bytes one read takes.
constexpr std::size_t kDrainChunk = 1000;
constexpr std::size_t kDrainReadBytes = 4 << 20;
// One block of the segment format.
constexpr std::uint64_t kMinSegmentBytes = 32 << 10;

std::string Number(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The entries' encoding: a kind byte, the time it was held (8 bytes), then
// the kind's fields; integers little-endian, doubles as their bits, texts
// after a length byte (a node name is at most 255 bytes, a label's name 64
// and its value 128). An info point: node, the number of labels (a byte),
// each label's name and value, then ts.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  void Byte(unsigned char b) { out_ += static_cast<char>(b); }
  void U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
  void Text(std::string_view s) {
    Byte(static_cast<unsigned char>(std::min<std::size_t>(s.size(), 255)));
    out_.append(s.substr(0, 255));
  }

 private:
  std::string& out_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  bool Byte(unsigned char& b) {
    if (in_.empty()) return false;
    b = static_cast<unsigned char>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in_[i])} << (8 * i);
    in_.remove_prefix(8);
    return true;
  }
  bool I64(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!U64(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool Text(std::string& s) {
    unsigned char n = 0;
    if (!Byte(n) || in_.size() < n) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

std::string PathIn(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

base::Result<void> SyncDir(const std::string& dir) {
  base::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) {
    return base::Fail(base::Error::FromErrno("sync " + dir, errno));
  }
  return {};
}

// The position file: "SEGMENT OFFSET\n", replaced whole by a rename.
base::Result<void> SavePosition(const std::string& dir, LogPosition pos) {
  const std::string path = PathIn(dir, kPositionFile);
  const std::string tmp = path + ".new";
  const std::string text = std::to_string(pos.segment) + " " + std::to_string(pos.offset) + "\n";
  base::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno("create " + tmp, errno));
  if (!base::WriteAll(fd.get(), text)) {
    return base::Fail(base::Error::FromErrno("write " + tmp, errno));
  }
  if (fdatasync(fd.get()) != 0) return base::Fail(base::Error::FromErrno("sync " + tmp, errno));
  fd.reset();
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno("rename " + tmp, errno));
  }
  return SyncDir(dir);
}

// The saved position; none when there is no file yet. A file that cannot be
// read as one is reported, and the drain starts from the first segment:
// writing some entries twice is better than skipping any.
std::optional<LogPosition> LoadPosition(const std::string& dir, std::string& problem) {
  const std::string path = PathIn(dir, kPositionFile);
  if (access(path.c_str(), F_OK) != 0) return std::nullopt;
  auto text = base::ReadFile(path);
  if (!text) {
    problem = text.error().Text();
    return std::nullopt;
  }
  LogPosition pos;
  const char* p = text->data();
  const char* end = p + text->size();
  auto a = std::from_chars(p, end, pos.segment);
  if (a.ec == std::errc() && a.ptr < end && *a.ptr == ' ') {
    auto b = std::from_chars(a.ptr + 1, end, pos.offset);
    if (b.ec == std::errc() && b.ptr + 1 == end && *b.ptr == '\n') return pos;
  }
  problem = path + " does not hold a position";
  return std::nullopt;
}

bool IsRefusal(const base::Error& e) {
  const auto status = base::FindHttpStatus(e);
  return status == 400 || status == 409;
}

constexpr std::string_view kRefusalNames[] = {"full", "age", "space", "error"};

}  // namespace

void EncodeEntries(const Points& points, std::int64_t held_at, std::vector<std::string>& out) {
  std::size_t n = 0;
  const auto next = [&](SpoolEntry::Kind kind) -> Encoder {
    if (out.size() <= n) out.emplace_back();
    std::string& s = out[n++];
    s.clear();
    Encoder e(s);
    e.Byte(static_cast<unsigned char>(kind));
    e.I64(held_at);
    return e;
  };
  for (const payload::Record* r : points.records) {
    Encoder e = next(SpoolEntry::Kind::kRecord);
    e.Text(r->node);
    e.I64(r->ts);
    unsigned present = 0;
    int bit = 0;
    for (const auto& p : payload::kPercents)
      present |= unsigned{(*r.*p.in_record).has_value()} << bit++;
    for (const auto& c : payload::kCounters)
      present |= unsigned{(*r.*c.in_record).has_value()} << bit++;
    e.Byte(static_cast<unsigned char>(present));
    for (const auto& p : payload::kPercents) {
      if (const auto& v = *r.*p.in_record) e.U64(std::bit_cast<std::uint64_t>(*v));
    }
    for (const auto& c : payload::kCounters) {
      if (const auto& v = *r.*c.in_record) e.U64(*v);
    }
  }
  for (const ExpectedPoint& p : points.expected) {
    Encoder e = next(SpoolEntry::Kind::kExpected);
    e.Text(p.node);
    e.I64(p.ts);
  }
  for (const RefusedPoint& p : points.refused) {
    Encoder e = next(SpoolEntry::Kind::kRefused);
    e.Text(p.node);
    e.Text(p.reason);
    e.I64(p.ts);
  }
  for (const InfoPoint& p : points.info) {
    Encoder e = next(SpoolEntry::Kind::kInfo);
    e.Text(p.node);
    e.Byte(static_cast<unsigned char>(std::min<std::size_t>(p.labels.size(), 255)));
    for (std::size_t i = 0; i < p.labels.size() && i < 255; ++i) {
      e.Text(p.labels[i].name);
      e.Text(p.labels[i].value);
    }
    e.I64(p.ts);
  }
  out.resize(n);
}

std::optional<SpoolEntry> DecodeEntry(std::string_view bytes) {
  Decoder d(bytes);
  SpoolEntry entry;
  unsigned char kind = 0;
  if (!d.Byte(kind) || !d.I64(entry.held_at)) return std::nullopt;
  entry.kind = static_cast<SpoolEntry::Kind>(kind);
  bool ok = false;
  switch (entry.kind) {
    case SpoolEntry::Kind::kRecord: {
      payload::Record& r = entry.record;
      unsigned char present = 0;
      ok = d.Text(r.node) && d.I64(r.ts) && d.Byte(present);
      int bit = 0;
      for (const auto& p : payload::kPercents) {
        std::uint64_t v = 0;
        if (ok && (present >> bit++ & 1)) {
          ok = d.U64(v);
          r.*p.in_record = std::bit_cast<double>(v);
        }
      }
      for (const auto& c : payload::kCounters) {
        std::uint64_t v = 0;
        if (ok && (present >> bit++ & 1)) {
          ok = d.U64(v);
          r.*c.in_record = v;
        }
      }
      ok = ok && present >> bit == 0;
      break;
    }
    case SpoolEntry::Kind::kExpected:
      ok = d.Text(entry.expected.node) && d.I64(entry.expected.ts);
      break;
    case SpoolEntry::Kind::kRefused:
      ok = d.Text(entry.refused.node) && d.Text(entry.refused.reason) && d.I64(entry.refused.ts);
      break;
    case SpoolEntry::Kind::kInfo: {
      unsigned char n = 0;
      ok = d.Text(entry.info.node) && d.Byte(n);
      entry.info.labels.resize(ok ? n : 0);
      for (Label& l : entry.info.labels) ok = ok && d.Text(l.name) && d.Text(l.value);
      ok = ok && d.I64(entry.info.ts);
      break;
    }
  }
  if (!ok || !d.done()) return std::nullopt;
  return entry;
}

Spool::Spool(SpoolSettings settings, base::Fd lock, std::unique_ptr<SegmentLog> log,
             LogPosition position, base::Context ctx)
    : settings_(std::move(settings)),
      lock_(std::move(lock)),
      ctx_(std::move(ctx)),
      log_(std::move(log)),
      position_(position) {}

base::Result<std::unique_ptr<Spool>> Spool::Open(const SpoolSettings& settings) {
  const std::string& dir = settings.dir;
  const auto fail = [&](base::Error e) {
    return base::Fail(base::Error::Wrap("spool " + base::Quote(dir), std::move(e)));
  };
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(base::Error::FromErrno("create the directory", errno));
  }
  const std::string lock_path = PathIn(dir, kLockFile);
  base::Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail(base::Error::FromErrno("open " + lock_path, errno));
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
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
  auto log = SegmentLog::Open({.dir = dir, .segment_bytes = segment_bytes}, &recovery);
  if (!log) return fail(log.error());
  if (!recovery.what.empty()) {
    base::Log().Print("harrowlark-receiver: spool: " + recovery.what +
                      "; every whole record before them kept");
  }
  std::string problem;
  LogPosition position = LoadPosition(dir, problem).value_or(LogPosition{});
  if (!problem.empty()) {
    base::Log().Print("harrowlark-receiver: spool: " + problem +
                      "; draining from the first segment, some records may be written twice");
  }
  // Can it be written? Find out now, not as 503 for every record. A full
  // file system is no such fault: the spool answers 503 until there is room
  // again, and the store may well take records meanwhile, so the gateway
  // starts (and a restart on a full disk is no crash loop).
  if (auto saved = SavePosition(dir, position); !saved) {
    const int e = saved.error().Errno();
    if (e != ENOSPC && e != EDQUOT) return fail(saved.error());
    base::Log().Print("harrowlark-receiver: spool: " + saved.error().Text() +
                      "; starting anyway, records the store fails are answered 503 until the "
                      "file system has room");
  }
  auto ctx = base::Context::New();
  if (!ctx) return fail(ctx.error());
  std::unique_ptr<Spool> spool(
      new Spool(settings, std::move(lock), std::move(*log), position, std::move(*ctx)));
  if (auto counted = spool->CountWaiting(); !counted) return fail(counted.error());
  return spool;
}

base::Result<void> Spool::CountWaiting() {
  const LogPosition until = log_->end();
  LogPosition from = position_;
  std::uint64_t corrupt = 0;
  std::string corrupt_what;
  while (from < until) {
    auto read = ReadLog(settings_.dir, from, until, 10000, kDrainReadBytes);
    if (!read) return base::Fail(read.error());
    if (corrupt_what.empty()) corrupt_what = read->corrupt_what;
    corrupt += read->corrupt_bytes;
    for (const std::string& bytes : read->entries) {
      const auto entry = DecodeEntry(bytes);
      const std::int64_t at = entry ? entry->held_at : std::time(nullptr);
      if (seconds_.empty() || seconds_.back().held_at != at) {
        seconds_.push_back({at, 0});
      }
      ++seconds_.back().entries;
      waiting_.fetch_add(1, std::memory_order_release);
    }
    if (!(from < read->next_from)) break;
    from = read->next_from;
  }
  Publish();
  if (corrupt > 0) {
    // Counted again, as lost, when the drain passes them.
    base::Log().Print("harrowlark-receiver: spool: " + std::to_string(corrupt) +
                      " bytes cannot be read (" + corrupt_what +
                      "); the records they held are lost, every other one is kept");
  }
  if (waiting_ > 0) {
    base::Log().Print("harrowlark-receiver: spool: " + std::to_string(waiting_.load()) +
                      " records wait to be written to the store");
  }
  return {};
}

Spool::~Spool() {
  ctx_.Cancel();
  {
    const std::lock_guard lock(mu_);
    more_.notify_all();
  }
  if (drain_.joinable()) drain_.join();
}

std::uint64_t Spool::bytes() const { return bytes_.load(std::memory_order_relaxed); }

std::optional<std::string> Spool::CheckRoom(std::uint64_t incoming, std::int64_t now,
                                            AppendRefusal& why) const {
  const std::uint64_t bytes = log_->bytes();
  if (bytes + incoming > settings_.max_bytes) {
    why = AppendRefusal::kFull;
    return "the spool is full (" + std::to_string(bytes) + " bytes, --spool-max-bytes " +
           std::to_string(settings_.max_bytes) + ")";
  }
  if (!seconds_.empty() && now - seconds_.front().held_at >= settings_.max_age.count()) {
    why = AppendRefusal::kAge;
    return "the spool's oldest record has waited " +
           std::to_string(now - seconds_.front().held_at) + " s (--spool-max-age " +
           std::to_string(settings_.max_age.count()) + " s): the store would not take more";
  }
  struct statvfs fs {};
  if (statvfs(settings_.dir.c_str(), &fs) == 0) {
    const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    if (free < settings_.keep_free + incoming) {
      why = AppendRefusal::kSpace;
      return "the spool's file system has " + std::to_string(free) +
             " bytes free, and keeps --spool-keep-free " + std::to_string(settings_.keep_free);
    }
  }
  return std::nullopt;
}

void Spool::Refusing(std::optional<AppendRefusal> why, const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  if (why) {
    refused_appends_[static_cast<int>(*why)].fetch_add(1, std::memory_order_relaxed);
    // One line when refusing starts or changes reason, at most one each 10 s.
    if (refusing_ != why && now - refusal_logged_ >= std::chrono::seconds(10)) {
      refusal_logged_ = now;
      base::Log().Print("harrowlark-receiver: spool: records answered 503: " + text);
    }
  } else if (refusing_) {
    base::Log().Print("harrowlark-receiver: spool: holding records again");
  }
  refusing_ = why;
}

base::Result<void> Spool::Append(const Points& points) {
  const std::int64_t now = std::time(nullptr);
  const std::lock_guard lock(mu_);
  EncodeEntries(points, now, encoded_);
  if (encoded_.empty()) return {};
  std::uint64_t incoming = 0;
  for (const std::string& e : encoded_) incoming += e.size() + 7;  // each fragment's header
  AppendRefusal why{};
  if (auto no_room = CheckRoom(incoming, now, why)) {
    Refusing(why, *no_room);
    return base::Fail(std::move(*no_room));
  }
  std::vector<std::string_view> views(encoded_.begin(), encoded_.end());
  const auto start = std::chrono::steady_clock::now();
  auto appended = log_->Append(views);
  if (appended) appended = log_->Sync();
  if (!appended) {
    Publish();  // a failed append is cut back
    const std::string text = "cannot hold records in the spool: " + appended.error().Text();
    Refusing(AppendRefusal::kError, text);
    return base::Fail(text);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    const std::lock_guard stats_lock(stats_mu_);
    ++syncs_;
    sync_seconds_ += took;
    for (std::size_t i = 0; i < kSyncBuckets.size(); ++i) {
      if (took <= kSyncBuckets[i]) ++sync_buckets_[i];
    }
  }
  Refusing(std::nullopt, "");
  if (seconds_.empty() || seconds_.back().held_at != now) seconds_.push_back({now, 0});
  seconds_.back().entries += encoded_.size();
  Publish();
  appends_.fetch_add(1, std::memory_order_relaxed);
  appended_entries_.fetch_add(encoded_.size(), std::memory_order_relaxed);
  waiting_.fetch_add(encoded_.size(), std::memory_order_release);
  more_.notify_one();
  return {};
}

void Spool::Publish() {
  bytes_.store(log_->bytes(), std::memory_order_relaxed);
  oldest_held_at_.store(seconds_.empty() ? 0 : seconds_.front().held_at, std::memory_order_relaxed);
}

base::Result<void> Spool::Commit(LogPosition next, std::uint64_t entries) {
  // A position that cannot be saved (a full file system) still moves the
  // drain on, and the segments before it stay until one is saved: a restart
  // writes what followed the saved one again, where a drain that stood
  // still would write the same entries to the store again and again.
  auto saved = SavePosition(settings_.dir, next);
  const std::lock_guard lock(mu_);
  position_ = next;
  while (entries > 0 && !seconds_.empty()) {
    const std::uint64_t d = std::min(entries, seconds_.front().entries);
    seconds_.front().entries -= d;
    entries -= d;
    waiting_.fetch_sub(d, std::memory_order_release);
    if (seconds_.front().entries == 0) seconds_.pop_front();
  }
  // What corruption took was never counted as drained: at the end of the
  // log nothing waits, whatever the count says.
  if (!(position_ < log_->end())) {
    seconds_.clear();
    waiting_.store(0, std::memory_order_release);
  }
  base::Result<void> dropped;
  if (saved) dropped = log_->DropBefore(position_);
  Publish();
  if (!saved) return saved;
  return dropped;
}

void Spool::StartDrain(std::unique_ptr<Store> store, StoreStats& stats, DrainSettings settings) {
  drain_ = std::thread([this, s = std::move(store), &stats, settings]() mutable {
    Drain(std::move(s), stats, settings);
  });
}

std::size_t Spool::WriteEntries(RoundWriter& round, Store& store, StoreStats& stats,
                                std::vector<SpoolEntry>& entries,
                                std::optional<base::Error>& failed, bool& undecided) {
  std::size_t decided = 0;
  while (decided < entries.size()) {
    // A run of entries of one kind goes in one write; records through the
    // round writer, which finds the ones the store refuses.
    const SpoolEntry::Kind kind = entries[decided].kind;
    std::size_t end = decided;
    while (end < entries.size() && entries[end].kind == kind) ++end;
    std::uint64_t refused = 0;
    if (kind == SpoolEntry::Kind::kRecord) {
      std::vector<const payload::Record*> records;
      std::vector<Outcome> outcomes(end - decided, Outcome::kFailed);
      std::vector<Outcome*> outs;
      for (std::size_t i = decided; i < end; ++i) {
        records.push_back(&entries[i].record);
        outs.push_back(&outcomes[i - decided]);
      }
      const std::string why = round.Write(records, outs);
      std::uint64_t stored = 0;
      for (const Outcome o : outcomes) {
        stored += o == Outcome::kStored;
        refused += o == Outcome::kRefused;
      }
      if (stored + refused < outcomes.size()) {
        if (round.failure()) {
          failed = *round.failure();
        } else {
          undecided = true;
        }
        return decided;
      }
      if (refused > 0) {
        base::Log().Print("harrowlark-receiver: spool: the store refused " +
                          std::to_string(refused) + " records, dropped: " + why);
      }
      drained_.fetch_add(stored, std::memory_order_relaxed);
    } else {
      std::vector<ExpectedPoint> expected;
      std::vector<RefusedPoint> refused_nodes;
      std::vector<InfoPoint> info;
      for (std::size_t i = decided; i < end; ++i) {
        if (kind == SpoolEntry::Kind::kExpected) {
          expected.push_back(std::move(entries[i].expected));
        } else if (kind == SpoolEntry::Kind::kInfo) {
          info.push_back(std::move(entries[i].info));
        } else {
          refused_nodes.push_back(std::move(entries[i].refused));
        }
      }
      const auto begun = std::chrono::steady_clock::now();
      const auto written =
          store.Write(ctx_, {.expected = expected, .refused = refused_nodes, .info = info});
      if (!written && !IsRefusal(written.error())) {
        // Counted as a failed record write is: with the gateway's own points
        // at the backlog's head, the drain's every write during an outage is
        // one of these, and the outage would not show in the store's errors.
        stats.BatchWritten(
            StoreStats::Written::kFailed,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
        failed = written.error();
        return decided;
      }
      if (!written) refused = end - decided;
    }
    dropped_refused_.fetch_add(refused, std::memory_order_relaxed);
    decided = end;
  }
  return decided;
}

void Spool::Drain(std::unique_ptr<Store> store, StoreStats& stats, DrainSettings settings) {
  RoundWriter round(*store, ctx_, stats, {.round_time = settings.round_time});
  std::size_t chunk = kDrainChunk;
  auto backoff = settings.backoff;
  bool failing = false;
  bool saving_failed = false;
  const double rate = std::max(settings.rate, 1.0);
  while (!ctx_.Canceled()) {
    LogPosition from, until;
    {
      std::unique_lock lock(mu_);
      more_.wait(lock, [&] { return ctx_.Canceled() || waiting_.load() > 0; });
      if (ctx_.Canceled()) return;
      from = position_;
      until = log_->end();
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t waited = waiting();
    const std::size_t most = std::min<std::size_t>(chunk, static_cast<std::size_t>(rate) + 1);
    auto read = ReadLog(settings_.dir, from, until, most, kDrainReadBytes);
    if (!read) {
      base::Log().Print("harrowlark-receiver: spool: cannot read: " + read.error().Text());
      if (!ctx_.Sleep(base::Duration::Milliseconds(settings.max_backoff.count()))) return;
      continue;
    }
    if (read->corrupt_bytes > 0 || read->missing_segments > 0) {
      corrupt_bytes_.fetch_add(read->corrupt_bytes, std::memory_order_relaxed);
      base::Log().Print("harrowlark-receiver: spool: " + std::to_string(read->corrupt_bytes) +
                        " bytes cannot be read" +
                        (read->missing_segments > 0
                             ? ", " + std::to_string(read->missing_segments) + " segments missing"
                             : std::string()) +
                        " (" + read->corrupt_what +
                        "), the records they held are lost; going on after them");
    }
    std::vector<SpoolEntry> entries;
    std::vector<std::size_t> index;  // each decoded entry's place in read->entries
    for (std::size_t i = 0; i < read->entries.size(); ++i) {
      if (auto e = DecodeEntry(read->entries[i])) {
        entries.push_back(std::move(*e));
        index.push_back(i);
      } else {
        dropped_unreadable_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    std::optional<base::Error> failed;
    bool undecided = false;
    const std::size_t decided = WriteEntries(round, *store, stats, entries, failed, undecided);
    // Through the last entry decided, or all that was read when all was;
    // on a stop too, so that what the store took before it is not written
    // again by the next start (a write the stop cut short decided nothing).
    std::optional<LogPosition> next;
    std::size_t committed = 0;
    if (decided == entries.size()) {
      committed = read->entries.size();
      next = read->next_from;
    } else if (decided > 0) {
      committed = index[decided - 1] + 1;
      next = read->next[index[decided - 1]];
    }
    if (next) {
      auto done = Commit(*next, committed);
      if (!done && !saving_failed) {
        base::Log().Print(
            "harrowlark-receiver: spool: cannot save the drain's position: " + done.error().Text() +
            "; draining on, a restart before it is saved writes some records twice");
      } else if (done && saving_failed) {
        base::Log().Print("harrowlark-receiver: spool: the drain's position is saved again");
      }
      saving_failed = !done;
    }
    if (ctx_.Canceled()) return;
    if (failed) {
      if (!failing) {
        base::Log().Print("harrowlark-receiver: spool: the store fails, " +
                          std::to_string(waiting()) + " records wait: " + failed->Text());
      }
      failing = true;
      if (!ctx_.Sleep(base::Duration::Milliseconds(backoff.count()))) return;
      backoff = std::min(2 * backoff, settings.max_backoff);
      continue;
    }
    if (failing) {
      base::Log().Print("harrowlark-receiver: spool: the store takes records again, draining " +
                        std::to_string(waited) + " records");
    }
    failing = false;
    backoff = settings.backoff;
    // A round that ran out of writes finding refusals is tried in smaller
    // parts; one entry is always decided.
    chunk = undecided ? std::max<std::size_t>(1, decided > 0 ? chunk : chunk / 2) : kDrainChunk;
    const auto paced =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(committed) / rate));
    const auto now = std::chrono::steady_clock::now();
    if (paced > now &&
        !ctx_.Sleep(base::Duration::Milliseconds(
            std::chrono::duration_cast<std::chrono::milliseconds>(paced - now).count() + 1))) {
      return;
    }
  }
}

void Spool::AppendPrometheus(std::string& out) const {
  std::uint64_t bytes = 0;
  double oldest = 0;
  std::array<std::uint64_t, kSyncBuckets.size()> buckets{};
  std::uint64_t syncs = 0;
  double sync_seconds = 0;
  // Never mu_, which an append holds through its sync: /metrics answers
  // while the disk is slow.
  bytes = bytes_.load(std::memory_order_relaxed);
  if (const std::int64_t held_at = oldest_held_at_.load(std::memory_order_relaxed); held_at != 0) {
    oldest = static_cast<double>(std::max<std::int64_t>(0, std::time(nullptr) - held_at));
  }
  {
    const std::lock_guard lock(stats_mu_);
    buckets = sync_buckets_;
    syncs = syncs_;
    sync_seconds = sync_seconds_;
  }
  const auto load = [](const std::atomic<std::uint64_t>& a) {
    return std::to_string(a.load(std::memory_order_relaxed));
  };
  const auto series = [&](std::string_view name, std::string_view type, std::string_view help,
                          const std::string& value) {
    out.append("# HELP harrowlark_receiver_").append(name).append(" ").append(help);
    out.append("\n# TYPE harrowlark_receiver_").append(name).append(" ").append(type);
    out.append("\nharrowlark_receiver_").append(name).append(" ").append(value) += '\n';
  };
  series("spool_bytes", "gauge", "Bytes of the spool's segments on disk.", std::to_string(bytes));
  series("spool_max_bytes", "gauge", "--spool-max-bytes.", std::to_string(settings_.max_bytes));
  series("spool_max_age_seconds", "gauge", "--spool-max-age.",
         std::to_string(settings_.max_age.count()));
  series("spool_records", "gauge",
         "Records and points held in the spool, waiting to be written to the store.",
         std::to_string(waiting()));
  series("spool_oldest_seconds", "gauge",
         "How long the oldest record in the spool has waited; 0 when none waits.", Number(oldest));
  series("spool_appends_total", "counter", "Batches held in the spool, each synced.",
         load(appends_));
  series("spool_appended_records_total", "counter", "Records and points held in the spool.",
         load(appended_entries_));
  series("spool_drained_records_total", "counter",
         "Records written from the spool to the store and acknowledged.", load(drained_));
  out +=
      "# HELP harrowlark_receiver_spool_dropped_records_total Records dropped from the spool: "
      "refused by the store (400, 409) or unreadable.\n"
      "# TYPE harrowlark_receiver_spool_dropped_records_total counter\n"
      "harrowlark_receiver_spool_dropped_records_total{reason=\"refused\"} " +
      load(dropped_refused_) +
      "\nharrowlark_receiver_spool_dropped_records_total{reason=\"unreadable\"} " +
      load(dropped_unreadable_) + "\n";
  series("spool_corrupt_bytes_total", "counter",
         "Bytes of the spool that could not be read back; what they held is lost.",
         load(corrupt_bytes_));
  out +=
      "# HELP harrowlark_receiver_spool_refused_appends_total Batches the spool could not hold, "
      "answered 503, by reason: full, age, space (the file system's reserve), error (I/O).\n"
      "# TYPE harrowlark_receiver_spool_refused_appends_total counter\n";
  for (int i = 0; i < static_cast<int>(AppendRefusal::kCount); ++i) {
    out.append("harrowlark_receiver_spool_refused_appends_total{reason=\"")
        .append(kRefusalNames[i])
        .append("\"} ")
        .append(load(refused_appends_[i])) += '\n';
  }
  out +=
      "# HELP harrowlark_receiver_spool_sync_seconds Time to append and sync one batch.\n"
      "# TYPE harrowlark_receiver_spool_sync_seconds histogram\n";
  for (std::size_t i = 0; i < kSyncBuckets.size(); ++i) {
    out += "harrowlark_receiver_spool_sync_seconds_bucket{le=\"" + Number(kSyncBuckets[i]) +
           "\"} " + std::to_string(buckets[i]) + "\n";
  }
  out += "harrowlark_receiver_spool_sync_seconds_bucket{le=\"+Inf\"} " + std::to_string(syncs) +
         "\nharrowlark_receiver_spool_sync_seconds_sum " + Number(sync_seconds) +
         "\nharrowlark_receiver_spool_sync_seconds_count " + std::to_string(syncs) + "\n";
}

base::Result<void> WriteOrHold(Store& store, Spool* spool, const base::Context& ctx,
                               const Points& points) {
  if (spool == nullptr || !spool->HasBacklog()) {
    auto written = store.Write(ctx, points);
    if (written || spool == nullptr || IsRefusal(written.error()) || ctx.Canceled()) {
      return written;
    }
  }
  return spool->Append(points);
}

}  // namespace harrowlark::receiver
