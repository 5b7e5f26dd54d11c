/*
 * Holds batches of points in a segment log on disk until its cursors have drained them, and
 * reports on itself as Prometheus text. An append runs under mu_ from the room check through write
 * and sync, and only then raises the cursors' counts and wakes waiting threads. A drain waits,
 * calls Read, which leaves the cursor where it is, and then Advance, which saves the new position,
 * moves the cursor and lets go of segments behind the saved positions. Log reads and position
 * saves run outside mu_, so appends go on meanwhile. Publish copies the totals to atomics, which
 * keeps metrics from waiting on a sync.
 */
#include "receiver/store/spool.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "internal/base/log.h"
#include "receiver/store/segment_format.h"

namespace harrowlark::receiver {
namespace {

// The bytes one read takes at most.
constexpr std::size_t kReadBytes = 4 << 20;

// The shortest text that reads back as the same double, without locale: 0.25 gives "0.25". It
// needs at most 24 characters, so to_chars cannot run out of buf and its error code is not looked
// at.
std::string Number(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Indexed by the value of AppendRefusal, so the order here must be the order of the enum, with one
// name for each value below kCount.
constexpr std::string_view kRefusalNames[] = {"full", "age", "space", "error"};

}  // namespace

// Call with mu_ held. The pointer goes into cursors_ itself, so it is good only while that
// container keeps its elements in place.
Spool::Cursor* Spool::Find(std::string_view name) {
  for (Cursor& c : cursors_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Spool::Cursor* Spool::Find(std::string_view name) const {
  return const_cast<Spool*>(this)->Find(name);
}

// Call with mu_ held. Returns the refusal text and sets why, or returns nullopt and leaves why
// alone. The first limit met wins, in the order size, age, free space.
std::optional<std::string> Spool::CheckRoom(std::uint64_t incoming, std::int64_t now,
                                            AppendRefusal& why) const {
  const std::uint64_t bytes = log_->bytes();
  // Filling the spool exactly is allowed: with a limit of 100 and 80 bytes held, 20 more pass and
  // 21 are refused.
  if (bytes + incoming > settings_.max_bytes) {
    why = AppendRefusal::kFull;
    return "the spool is full (" + std::to_string(bytes) + " bytes, --spool-max-bytes " +
           std::to_string(settings_.max_bytes) + ")";
  }
  std::optional<std::int64_t> oldest;
  for (const Cursor& c : cursors_) {
    // A cursor with no tallies has nothing counted as waiting and sets no age. Starting from now
    // caps the result there, so a tally stamped later than now, after the clock was set back,
    // gives age 0 and not a negative one.
    if (!c.seconds.empty()) oldest = std::min(oldest.value_or(now), c.seconds.front().held_at);
  }
  if (oldest && now - *oldest >= settings_.max_age.count()) {
    why = AppendRefusal::kAge;
    return "the spool's oldest record has waited " + std::to_string(now - *oldest) +
           " s (--spool-max-age " + std::to_string(settings_.max_age.count()) +
           " s): the store would not take more";
  }
  struct statvfs fs {};
  // A failed Statvfs refuses nothing; a file system that is really full then shows up as a failed
  // append or sync. f_bavail counts blocks in units of f_frsize and leaves out those reserved for
  // privileged users.
  if (env_.Statvfs(settings_.dir, &fs) == 0) {
    const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    if (free < settings_.keep_free + incoming) {
      why = AppendRefusal::kSpace;
      return "the spool's file system has " + std::to_string(free) +
             " bytes free, and keeps --spool-keep-free " + std::to_string(settings_.keep_free);
    }
  }
  return std::nullopt;
}

// Called with the reason on each refused append and with nullopt once one is synced. The counter
// moves on every refusal, while the log line depends on the change of state and the time since the
// last such line.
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
  // Takes the new reason even when the 10 s limit held its line back, so repeats of that reason
  // stay silent too.
  refusing_ = why;
}

base::Result<void> Spool::Append(const Points& points) {
  const std::lock_guard lock(mu_);
  return AppendLocked(points);
}

// The backlog test and the append share one hold of mu_, so no Advance can empty the backlog
// between them. False means nothing was written and the batch is still the caller's; an error
// means there was a backlog but the batch could not be held.
base::Result<bool> Spool::AppendIfBacklog(const Points& points) {
  const std::lock_guard lock(mu_);
  if (!BacklogLocked()) return false;
  if (auto appended = AppendLocked(points); !appended) return base::Fail(appended.error());
  return true;
}

// Call with mu_ held: it guards the log, the cursors and encoded_, whose contents are replaced by
// each append.
base::Result<void> Spool::AppendLocked(const Points& points) {
  const std::int64_t now = std::time(nullptr);
  EncodeEntries(points, now, encoded_);
  // Points that encode to nothing succeed without touching the disk, the counters or the refusing
  // state.
  if (encoded_.empty()) return {};
  std::uint64_t incoming = 0;
  // Each entry with its record's header (an entry over a block has more).
  for (const std::string& e : encoded_) incoming += e.size() + segment_format::kHeaderSize;
  AppendRefusal why{};
  if (auto no_room = CheckRoom(incoming, now, why)) {
    Refusing(why, *no_room);
    return base::Fail(std::move(*no_room));
  }
  // The views point into encoded_, which must stay unchanged until the log has taken them.
  std::vector<std::string_view> views(encoded_.begin(), encoded_.end());
  const auto start = std::chrono::steady_clock::now();
  auto appended = log_->Append(views);
  // A batch counts as held only once synced, so a failed write and a failed sync end in the same
  // refusal.
  if (appended) appended = log_->Sync();
  if (!appended) {
    // The log holds nothing after what its last sync covered: no count
    // moves, and no reader can have seen these entries (reads stop at an
    // end taken under mu_).
    Publish();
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
    // Buckets are cumulative, as Prometheus expects: with bounds of 0.01, 0.1 and 1, a sync of
    // 0.05 s would count in the last two. One slower than the last bound shows only in syncs_.
    for (std::size_t i = 0; i < kSyncBuckets.size(); ++i) {
      if (took <= kSyncBuckets[i]) ++sync_buckets_[i];
    }
  }
  Refusing(std::nullopt, "");
  for (Cursor& c : cursors_) {
    // One tally per second rather than per entry keeps the list short: appends of 3 and 2 entries
    // in second 100 leave a single tally of 5 held at 100. Each cursor gets its own, since each
    // drains the whole log by itself.
    if (c.seconds.empty() || c.seconds.back().held_at != now) c.seconds.push_back({now, 0});
    c.seconds.back().entries += encoded_.size();
    c.waiting += encoded_.size();
  }
  appends_.fetch_add(1, std::memory_order_relaxed);
  appended_entries_.fetch_add(encoded_.size(), std::memory_order_release);
  Publish();
  changed_.notify_all();
  return {};
}

// waiting alone is not enough for a cursor marked uncounted: log may lie ahead of it that the
// tallies do not include, so its position is compared with the log's end as well.
bool Spool::BehindLocked(const Cursor& c) const {
  return c.waiting > 0 || (c.uncounted && c.at < log_->end());
}

bool Spool::BacklogLocked() const {
  return std::any_of(cursors_.begin(), cursors_.end(),
                     [&](const Cursor& c) { return BehindLocked(c); });
}

bool Spool::HasBacklog() const {
  const std::lock_guard lock(mu_);
  return BacklogLocked();
}

// An unknown cursor is never behind, so a caller cannot tell a wrong name from a drained cursor
// here.
bool Spool::Behind(std::string_view cursor) const {
  const std::lock_guard lock(mu_);
  const Cursor* c = Find(cursor);
  return c != nullptr && BehindLocked(*c);
}

bool Spool::Unsaved(std::string_view cursor) const {
  const std::lock_guard lock(mu_);
  const Cursor* c = Find(cursor);
  return c != nullptr && c->unsaved;
}

// Call with mu_ held, after any change to the cursors or the log that readers of the atomics
// should see.
void Spool::Publish() {
  std::uint64_t waiting = 0;
  std::int64_t oldest = 0;
  bool unsaved = false;
  for (const Cursor& c : cursors_) {
    // The largest count, not the sum: the cursors wait for the same entries, so counts of 5 and 2
    // mean 5 records held, not 7.
    waiting = std::max(waiting, c.waiting);
    if (!c.seconds.empty() && (oldest == 0 || c.seconds.front().held_at < oldest)) {
      oldest = c.seconds.front().held_at;
    }
    unsaved = unsaved || c.unsaved;
  }
  waiting_.store(waiting, std::memory_order_release);
  oldest_held_at_.store(oldest, std::memory_order_relaxed);
  unsaved_.store(unsaved, std::memory_order_relaxed);
  bytes_.store(log_->bytes(), std::memory_order_relaxed);
}

// Returns entries without moving the cursor; until Advance is called, another Read starts at the
// same place again.
base::Result<LogRead> Spool::Read(std::string_view cursor, std::size_t max_entries) {
  LogPosition from, until;
  {
    const std::lock_guard lock(mu_);
    const Cursor* c = Find(cursor);
    if (c == nullptr) return base::Fail("spool: no cursor " + std::string(cursor));
    from = c->at;
    // Taken under mu_, this end covers only synced appends, so the read below can run unlocked
    // beside an append without meeting its half-written records.
    until = log_->end();
  }
  auto read = ReadLog(settings_.dir, from, until, max_entries, kReadBytes, env_);
  if (!read) return read;
  const std::lock_guard lock(mu_);
  NoteUnreadable(*read);
  // A read the store failed is read again: its damage counts once.
  if (!(damage_counted_to_ < read->next_from)) return read;
  // One mark serves all cursors, so damage one of them has passed is not counted again when
  // another reads up to the same place.
  damage_counted_to_ = read->next_from;
  corrupt_bytes_.fetch_add(read->corrupt_bytes, std::memory_order_relaxed);
  unreadable_bytes_.fetch_add(read->unreadable_bytes, std::memory_order_relaxed);
  if (read->corrupt_bytes > 0 || read->missing_segments > 0) {
    base::Log().Print("harrowlark-receiver: spool: " + std::to_string(read->corrupt_bytes) +
                      " bytes cannot be read" +
                      (read->missing_segments > 0
                           ? ", " + std::to_string(read->missing_segments) + " segments missing"
                           : std::string()) +
                      " (" + read->corrupt_what +
                      "), the records they held are lost; going on after them");
  }
  return read;
}

// next is the position reached and entries the number of records handed over on the way. When the
// save fails the cursor still moves in memory, so the drain goes on, but it is marked unsaved, no
// segment is dropped and the error is returned.
base::Result<void> Spool::Advance(std::string_view cursor, LogPosition next,
                                  std::uint64_t entries) {
  // Saved before it moves, outside mu_: appends go on meanwhile.
  auto saved = SaveCursor(env_, settings_.dir, cursor, next);
  const std::lock_guard lock(mu_);
  Cursor* c = Find(cursor);
  if (c == nullptr) return base::Fail("spool: no cursor " + std::string(cursor));
  c->at = next;
  // Takes from the oldest second first. With tallies of 5 at second 100 and 3 at 101, 6 entries
  // remove the first and leave 2 in the second, and waiting falls from 8 to 2. Entries beyond the
  // tallies, as an uncounted cursor can have, are ignored.
  while (entries > 0 && !c->seconds.empty()) {
    const std::uint64_t d = std::min(entries, c->seconds.front().entries);
    c->seconds.front().entries -= d;
    c->waiting -= d;
    entries -= d;
    if (c->seconds.front().entries == 0) c->seconds.pop_front();
  }
  // What damage took was counted as waiting, never as read: at the end of
  // the log nothing waits, whatever the count says.
  if (!(c->at < log_->end())) {
    // If 5 entries were counted and damage took 2, the drain reports 3 and 2 would stay. Their
    // tally would keep ageing until CheckRoom refused appends for age, with nothing left to drain.
    c->seconds.clear();
    c->waiting = 0;
    c->uncounted = false;
  }
  c->unsaved = !saved;
  base::Result<void> dropped;
  if (saved) {
    c->saved = next;
    dropped = DropPassed();
  }
  Publish();
  if (!saved) return saved;
  return dropped;
}

// Retries the save for a cursor whose last one failed; does nothing for one that is saved or
// unknown. A further failure leaves it marked unsaved, so the call can be repeated.
base::Result<void> Spool::SaveAgain(std::string_view cursor) {
  LogPosition at;
  {
    const std::lock_guard lock(mu_);
    const Cursor* c = Find(cursor);
    if (c == nullptr || !c->unsaved) return {};
    at = c->at;
  }
  auto saved = SaveCursor(env_, settings_.dir, cursor, at);
  const std::lock_guard lock(mu_);
  Cursor* c = Find(cursor);
  base::Result<void> dropped;
  if (saved) {
    c->saved = at;
    // The cursor may have moved while the save ran without mu_. It then stays marked unsaved, so
    // that a later call saves the newer position.
    c->unsaved = c->at != at;
    dropped = DropPassed();
  }
  Publish();
  if (!saved) return saved;
  return dropped;
}

// Call with mu_ held. Goes by saved and not by at, because a restart resumes from the saved
// position and needs the segments from there on. With saved positions {3,0} and {5,200}, the log
// may drop only what lies before {3,0}.
base::Result<void> Spool::DropPassed() {
  LogPosition passed = log_->end();
  for (const Cursor& c : cursors_) passed = std::min(passed, c.saved);
  return log_->DropBefore(passed);
}

// Returns on a backlog, on cancellation or at the deadline without telling which, so the caller
// has to look again. c is used across waits that release mu_, so cursors_ must not move or remove
// its elements meanwhile.
void Spool::WaitToRead(std::string_view cursor, const base::Context& ctx,
                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const Cursor* c = Find(cursor);
  if (c == nullptr) return;
  changed_.wait_until(lock, deadline, [&] { return ctx.Canceled() || BehindLocked(*c); });
}

// seen is a value of appended() the caller took earlier. The condition is tested before sleeping,
// so an append made between taking it and this call returns at once.
void Spool::WaitForAppend(std::uint64_t seen, const base::Context& ctx,
                          std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return ctx.Canceled() || appended() != seen; });
}

// Cancel the context first, then call this. Taking mu_ keeps the notification from falling between
// a waiter's test of ctx.Canceled() and its sleep, where it would be missed until the deadline.
void Spool::Interrupt() {
  const std::lock_guard lock(mu_);
  changed_.notify_all();
}

void Spool::AppendPrometheus(std::string& out) const {
  double oldest = 0;
  std::array<std::uint64_t, kSyncBuckets.size()> buckets{};
  std::uint64_t syncs = 0;
  double sync_seconds = 0;
  // Never mu_, which an append holds through its sync: /metrics answers
  // while the disk is slow.
  if (const std::int64_t held_at = oldest_held_at_.load(std::memory_order_relaxed); held_at != 0) {
    // Held at 0 when the clock was set back behind the time the record was stored.
    oldest = static_cast<double>(std::max<std::int64_t>(0, std::time(nullptr) - held_at));
  }
  {
    // Copied together, so that buckets, sum and count describe the same set of syncs.
    const std::lock_guard lock(stats_mu_);
    buckets = sync_buckets_;
    syncs = syncs_;
    sync_seconds = sync_seconds_;
  }
  const auto load = [](const auto& a) { return std::to_string(a.load(std::memory_order_relaxed)); };
  const auto series = [&](std::string_view name, std::string_view type, std::string_view help,
                          const std::string& value) {
    out.append("# HELP harrowlark_receiver_").append(name).append(" ").append(help);
    out.append("\n# TYPE harrowlark_receiver_").append(name).append(" ").append(type);
    out.append("\nharrowlark_receiver_").append(name).append(" ").append(value) += '\n';
  };
  series("spool_bytes", "gauge",
         "Bytes of the spool's segments on disk, drained ones not yet removed included.",
         load(bytes_));
  series("spool_max_bytes", "gauge", "--spool-max-bytes.", std::to_string(settings_.max_bytes));
  series("spool_max_age_seconds", "gauge", "--spool-max-age.",
         std::to_string(settings_.max_age.count()));
  series("spool_records", "gauge",
         "Records and points held in the spool, waiting to be written to the store; those in "
         "parts that could not be read are not counted.",
         std::to_string(waiting()));
  series("spool_oldest_seconds", "gauge",
         "How long the oldest record counted in spool_records has waited; 0 when none waits.",
         Number(oldest));
  series("spool_appends_total", "counter", "Batches held in the spool, each synced.",
         load(appends_));
  series("spool_appended_records_total", "counter", "Records and points held in the spool.",
         load(appended_entries_));
  series("spool_corrupt_bytes_total", "counter",
         "Bytes of the spool that could not be read back; what they held is lost.",
         load(corrupt_bytes_));
  series("spool_unreadable_bytes_total", "counter",
         "Bytes of the spool skipped because reading them failed (an I/O error) even after "
         "retries; what they held is lost.",
         load(unreadable_bytes_));
  series("spool_position_corrections_total", "counter",
         "Saved positions found at start unreadable, past the log's end or in a segment the "
         "spool does not hold, and corrected.",
         load(corrections_));
  series("spool_position_unsaved", "gauge",
         "1 while the drain's position could not be saved: a restart now writes again what was "
         "drained since it last was.",
         unsaved_.load(std::memory_order_relaxed) ? "1" : "0");
  // Written by hand, as is the histogram below: series puts out one value without labels, while
  // these share one HELP and TYPE header among several lines.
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
  // Prometheus wants the +Inf bucket to equal the count, so both come from syncs, which also
  // includes syncs slower than the last bound.
  out += "harrowlark_receiver_spool_sync_seconds_bucket{le=\"+Inf\"} " + std::to_string(syncs) +
         "\nharrowlark_receiver_spool_sync_seconds_sum " + Number(sync_seconds) +
         "\nharrowlark_receiver_spool_sync_seconds_count " + std::to_string(syncs) + "\n";
}

}  // namespace harrowlark::receiver
