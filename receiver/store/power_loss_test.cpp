// Power-loss rounds: the log (and the spool over it) take batches over a
// CrashEnv, the power goes at a random point, and whatever was answered 200
// after the saved position must be read back intact from the disk as a power
// cut leaves it. HARROWLARK_POWER_ROUNDS sets the number of rounds (20 when
// unset), HARROWLARK_POWER_SEED the first round's seed (1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "receiver/store/segment_format.h"
#include "receiver/store/segment_log.h"
#include "receiver/store/spool.h"
#include "receiver/store/spool_entry.h"
#include "receiver/store/testing/crash_env.h"
#include "receiver/store/testing/fault_env.h"
#include "tests/support/env.h"
#include "tests/support/tempdir.h"

namespace harrowlark::receiver {
namespace {

namespace fmt = segment_format;
namespace fs = std::filesystem;
using harrowlark::testing::TempDir;
using testing::CrashEnv;
using testing::FaultEnv;

// Which sync a round takes out, to show the rounds would see it missing.
enum class Omit { kNothing, kSegmentSync, kDirSync };

// Passes every call to the Env below, except the syncs it takes out: those
// return success and do nothing, as a disk that lies would.
class OmitSyncEnv : public Env {
 public:
  OmitSyncEnv(Env& base, Omit omit) : base_(base), omit_(omit) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    return Opened(base_.Open(path, flags, mode), path, flags);
  }
  int Fdatasync(int fd) override {
    if (omit_ == Omit::kSegmentSync && Kind(fd) == kSegment) return 0;
    return base_.Fdatasync(fd);
  }
  int Fsync(int fd) override {
    if (omit_ == Omit::kDirSync && Kind(fd) == kDir) return 0;
    if (omit_ == Omit::kSegmentSync && Kind(fd) == kSegment) return 0;
    return base_.Fsync(fd);
  }
  ssize_t Pwrite(int fd, const void* buf, std::size_t n, off_t offset) override {
    return base_.Pwrite(fd, buf, n, offset);
  }
  ssize_t Pread(int fd, void* buf, std::size_t n, off_t offset) override {
    return base_.Pread(fd, buf, n, offset);
  }
  ssize_t Read(int fd, void* buf, std::size_t n) override { return base_.Read(fd, buf, n); }
  int Ftruncate(int fd, off_t length) override { return base_.Ftruncate(fd, length); }
  int Fstat(int fd, struct stat* st) override { return base_.Fstat(fd, st); }
  int FstatAt(int dir_fd, const std::string& name, struct stat* st, int flags) override {
    return base_.FstatAt(dir_fd, name, st, flags);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  int Unlink(const std::string& path) override { return base_.Unlink(path); }
  int Mkdir(const std::string& path, mode_t mode) override { return base_.Mkdir(path, mode); }
  int Flock(int fd, int operation) override { return base_.Flock(fd, operation); }
  int Access(const std::string& path, int mode) override { return base_.Access(path, mode); }
  int Statvfs(const std::string& path, struct statvfs* st) override {
    return base_.Statvfs(path, st);
  }
  int ListDir(const std::string& dir, std::vector<DirEntry>& out) override {
    return base_.ListDir(dir, out);
  }

 private:
  enum FdKind { kOther, kSegment, kDir };
  int Opened(int fd, const std::string& path, int flags) {
    if (fd < 0) return fd;
    const std::lock_guard lock(mu_);
    const std::string name = fs::path(path).filename().string();
    kinds_[fd] = (flags & O_DIRECTORY) != 0                ? kDir
                 : fmt::ParseSegmentName(name).has_value() ? kSegment
                                                           : kOther;
    return fd;
  }
  FdKind Kind(int fd) {
    const std::lock_guard lock(mu_);
    const auto it = kinds_.find(fd);
    return it == kinds_.end() ? kOther : it->second;
  }

  Env& base_;
  const Omit omit_;
  std::mutex mu_;
  std::unordered_map<int, FdKind> kinds_;
};

// The disk below the CrashEnv: its syncs cost time and prove nothing here,
// since the CrashEnv decides what a power cut keeps.
class NoDiskSyncEnv : public Env {
 public:
  int Fdatasync(int) override { return 0; }
  int Fsync(int) override { return 0; }
};

// An entry that names its batch and place and whose bytes follow from
// both, so that a torn, merged or misplaced entry shows.
std::string MakeEntry(std::uint32_t batch, std::uint32_t index, std::size_t size) {
  std::string s(std::max<std::size_t>(size, 8), '\0');
  for (int i = 0; i < 4; ++i) {
    s[i] = static_cast<char>(batch >> (8 * i));
    s[4 + i] = static_cast<char>(index >> (8 * i));
  }
  std::uint32_t x = batch * 2654435761u + index * 40503u + 7;
  for (std::size_t i = 8; i < s.size(); ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The entry's batch << 32 | index when it is as MakeEntry wrote it.
std::optional<std::uint64_t> EntryKey(const std::string& e) {
  if (e.size() < 8) return std::nullopt;
  std::uint32_t batch = 0;
  std::uint32_t index = 0;
  for (int i = 0; i < 4; ++i) {
    batch |= std::uint32_t{static_cast<unsigned char>(e[i])} << (8 * i);
    index |= std::uint32_t{static_cast<unsigned char>(e[4 + i])} << (8 * i);
  }
  if (e != MakeEntry(batch, index, e.size())) return std::nullopt;
  return std::uint64_t{batch} << 32 | index;
}

std::vector<std::uint64_t> Keys(const std::vector<std::string>& entries) {
  std::vector<std::uint64_t> out;
  for (const std::string& e : entries) out.push_back(*EntryKey(e));
  return out;
}

// Mostly small records, some of a few KiB, and now and then one longer than
// a 32 KiB block.
std::vector<std::string> MakeBatch(std::mt19937_64& rng, std::uint32_t batch) {
  const std::size_t n = 1 + rng() % 6;
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t pick = rng() % 20;
    const std::size_t size = pick == 0  ? 30000 + rng() % 45000
                             : pick < 5 ? 1000 + rng() % 6000
                                        : 20 + rng() % 400;
    out.push_back(MakeEntry(batch, i, size));
  }
  return out;
}

struct RoundSetup {
  std::uint64_t seed = 1;
  CrashEnv::Mode mode = CrashEnv::Mode::kDropUnsynced;
  bool failed_sync = false;  // one segment fdatasync or directory fsync fails (EIO) on the way
  Omit omit = Omit::kNothing;
};

std::string Describe(const RoundSetup& s) {
  return "seed " + std::to_string(s.seed) +
         (s.mode == CrashEnv::Mode::kDropUnsynced ? ", unsynced dropped" : ", some unsynced kept") +
         (s.failed_sync ? ", a failed sync" : "");
}

struct Tally {
  std::uint64_t rounds = 0;
  std::uint64_t answered_200 = 0;  // records (entries)
  std::uint64_t missing = 0;       // answered 200 after the saved position, not read back
  std::uint64_t damaged = 0;       // read back, but not as written
  std::uint64_t out_of_order = 0;  // read back out of the order they were answered in
  std::uint64_t rounds_with_loss = 0;
  std::uint64_t lost_writes = 0;  // what the crashes dropped, to show they dropped something
  std::string first_problem;

  void Add(const Tally& r) {
    rounds += r.rounds;
    answered_200 += r.answered_200;
    missing += r.missing;
    damaged += r.damaged;
    out_of_order += r.out_of_order;
    rounds_with_loss += r.rounds_with_loss;
    lost_writes += r.lost_writes;
    if (first_problem.empty()) first_problem = r.first_problem;
  }
  std::string Line() const {
    return std::to_string(rounds) + " rounds, " + std::to_string(answered_200) +
           " records answered 200, missing " + std::to_string(missing) + " (in " +
           std::to_string(rounds_with_loss) + " rounds), damaged " + std::to_string(damaged) +
           ", out of order " + std::to_string(out_of_order);
  }
};

// What was answered: each record's key in the order the log took them, and
// whether its batch was answered 200.
struct Answers {
  std::vector<std::uint64_t> order;
  std::set<std::uint64_t> ok;

  void Add(const std::vector<std::uint64_t>& keys, bool answered_200) {
    order.insert(order.end(), keys.begin(), keys.end());
    if (answered_200) ok.insert(keys.begin(), keys.end());
  }
};

std::string Name(std::uint64_t key) {
  return "record " + std::to_string(key & 0xffffffff) + " of batch " + std::to_string(key >> 32);
}

// Compares the keys read back from the saved position (none: an entry not
// as written) with what was answered 200 and not delivered before the cut
// (drained: read, and so written to the store, by the drain).
// Adds the keys missing to missing.
Tally Check(const Answers& answers, const std::set<std::uint64_t>& drained,
            const std::vector<std::optional<std::uint64_t>>& read_back, const std::string& what,
            std::set<std::uint64_t>& missing) {
  Tally t;
  t.rounds = 1;
  std::unordered_map<std::uint64_t, std::size_t> seq;
  for (const std::uint64_t key : answers.order) {
    seq.emplace(key, seq.size());
    if (answers.ok.count(key) > 0) ++t.answered_200;
  }
  const auto problem = [&](std::string text) {
    if (t.first_problem.empty()) t.first_problem = what + ": " + std::move(text);
  };
  std::set<std::uint64_t> seen;
  std::optional<std::size_t> last;
  for (const auto& key : read_back) {
    if (!key || seq.count(*key) == 0) {
      ++t.damaged;
      problem("an entry read back as never written");
      continue;
    }
    if (answers.ok.count(*key) == 0 || drained.count(*key) > 0) continue;
    if ((last && seq[*key] <= *last) || !seen.insert(*key).second) {
      ++t.out_of_order;
      problem(Name(*key) + " read back twice or out of order");
    }
    last = seq[*key];
  }
  for (const std::uint64_t key : answers.ok) {
    if (drained.count(key) > 0 || seen.count(key) > 0) continue;
    ++t.missing;
    missing.insert(key);
    problem(Name(key) + ", answered 200, not read back");
  }
  if (t.missing > 0) t.rounds_with_loss = 1;
  return t;
}

// Everything from `from` to the log's end, read as a drain reads.
std::vector<std::string> ReadAll(const std::string& dir, LogPosition from, LogPosition until,
                                 std::string& problem, std::string& damage) {
  std::vector<std::string> out;
  while (from < until) {
    auto r = ReadLog(dir, from, until, 50, 1 << 20);
    if (!r) {
      problem = r.error().Text();
      break;
    }
    if (damage.empty() && !r->corrupt_what.empty()) damage = r->corrupt_what;
    for (auto& e : r->entries) out.push_back(std::move(e));
    if (!(from < r->next_from)) {
      problem = "a read from {" + std::to_string(from.segment) + ", " +
                std::to_string(from.offset) + "} stood still";
      break;
    }
    from = r->next_from;
  }
  return out;
}

// One round over the segment log: batches appended and synced over a
// CrashEnv, some drained and the position saved, the power cut at a random
// call, the log reopened on what the disk kept, a few more batches after,
// and everything read from the saved position.
Tally LogRound(const RoundSetup& s) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  fs::create_directory(dir);
  const std::string what = "log round (" + Describe(s) + ")";
  std::mt19937_64 rng(s.seed);
  NoDiskSyncEnv disk;
  FaultEnv faults(disk);
  CrashEnv crash(dir, faults);
  OmitSyncEnv omitting(crash, s.omit);
  Env& env = s.omit == Omit::kNothing ? static_cast<Env&>(crash) : omitting;
  static constexpr std::uint64_t kSegmentBytes[] = {4096, 20000, 40000, 100000};
  const std::uint64_t segment_bytes = kSegmentBytes[rng() % std::size(kSegmentBytes)];

  Tally fail;
  fail.rounds = fail.rounds_with_loss = 1;
  LogRecovery recovery;
  auto log = SegmentLog::Open({.dir = dir, .segment_bytes = segment_bytes, .env = &env}, &recovery);
  if (!log) {
    fail.first_problem = what + ": open: " + log.error().Text();
    return fail;
  }
  if (s.failed_sync) {
    const bool dir_sync = rng() % 4 == 0;
    faults.Add({.op = dir_sync ? testing::Op::kFsync : testing::Op::kFdatasync,
                .nth = static_cast<int>(1 + rng() % 30),
                .path = dir_sync ? "" : ".seg"});
  }

  Answers answers;
  std::set<std::uint64_t> drained;
  LogPosition saved{};  // {0, 0}: from the first segment
  const std::uint32_t batches = 8 + static_cast<std::uint32_t>(rng() % 50);
  const std::uint32_t cut_at = static_cast<std::uint32_t>(rng() % (batches + 1));
  std::uint32_t batch = 1;
  for (; batch <= batches; ++batch) {
    if (batch == cut_at) crash.CutPowerAfter(rng() % 10);
    if (crash.power_cut()) break;
    const std::vector<std::string> entries = MakeBatch(rng, batch);
    const std::vector<std::string_view> views(entries.begin(), entries.end());
    auto r = (*log)->Append(views);
    if (r) r = (*log)->Sync();
    answers.Add(Keys(entries), r.has_value());
    // (Reads with the power off would only wait out the reader's retries.)
    if (rng() % 4 != 0 || crash.power_cut()) continue;
    // The drain: reads below the log's end, as the spool's does, then
    // saves where it got to and lets the log drop what lies before.
    auto read = ReadLog(dir, saved, (*log)->end(), 1 + rng() % 20, 1 << 20, env);
    if (!read) continue;
    for (const std::string& e : read->entries) {
      if (const auto key = EntryKey(e)) drained.insert(*key);
    }
    saved = read->next_from;
    (void)(*log)->DropBefore(saved);
  }
  log->reset();
  const CrashEnv::Lost lost = crash.Crash(s.mode, s.seed);

  auto reopened =
      SegmentLog::Open({.dir = dir, .segment_bytes = segment_bytes, .env = &disk}, &recovery);
  if (!reopened) {
    fail.first_problem = what + ": reopen after the power cut: " + reopened.error().Text();
    return fail;
  }
  // What is appended after the cut must not land where the saved position
  // has already passed.
  for (int i = 0; i < 3; ++i, ++batch) {
    const std::vector<std::string> entries = MakeBatch(rng, batch);
    const std::vector<std::string_view> views(entries.begin(), entries.end());
    auto r = (*reopened)->Append(views);
    if (r) r = (*reopened)->Sync();
    answers.Add(Keys(entries), r.has_value());
  }
  std::string problem;
  std::string damage;
  const std::vector<std::string> read_back =
      ReadAll(dir, saved, (*reopened)->end(), problem, damage);
  std::vector<std::optional<std::uint64_t>> keys;
  for (const std::string& e : read_back) keys.push_back(EntryKey(e));
  std::set<std::uint64_t> missing;
  Tally t = Check(answers, drained, keys, what, missing);
  if (!t.first_problem.empty() && !damage.empty()) {
    t.first_problem += " (the read met damage first at " + damage + ")";
  }
  t.lost_writes = lost.writes + lost.dir_changes;
  if (!problem.empty()) {
    t.rounds_with_loss = 1;
    if (t.first_problem.empty()) t.first_problem = what + ": read back: " + problem;
  }
  return t;
}

// A spool record that names its batch and place in its node name (padded
// to vary its size), with readings that follow from both.
payload::Record MakeRecord(std::uint32_t batch, std::uint32_t index, std::size_t pad) {
  return {.node = "b" + std::to_string(batch) + "i" + std::to_string(index) + "-" +
                  std::string(pad, 'x'),
          .ts = 1700000000 + batch,
          .cpu = static_cast<double>(index % 100),
          .net_rx_total = std::uint64_t{batch} * 100000 + index};
}

// The key of a spool entry that holds a record as MakeRecord made it.
std::optional<std::uint64_t> RecordKey(const std::string& bytes) {
  const auto e = DecodeEntry(bytes);
  if (!e || e->kind != SpoolEntry::Kind::kRecord) return std::nullopt;
  unsigned batch = 0;
  unsigned index = 0;
  int used = 0;
  if (std::sscanf(e->record.node.c_str(), "b%ui%u-%n", &batch, &index, &used) != 2 || used == 0) {
    return std::nullopt;
  }
  const std::size_t pad = e->record.node.size() - static_cast<std::size_t>(used);
  if (e->record != MakeRecord(batch, index, pad)) return std::nullopt;
  return std::uint64_t{batch} << 32 | index;
}

// A batch of records as one request brings them: mostly a few, now and
// then hundreds, which cross 32 KiB blocks.
std::vector<payload::Record> MakeRecords(std::mt19937_64& rng, std::uint32_t batch) {
  const std::size_t n = rng() % 10 == 0 ? 100 + rng() % 300 : 1 + rng() % 20;
  std::vector<payload::Record> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    out.push_back(MakeRecord(batch, i, rng() % 8 == 0 ? rng() % 240 : rng() % 40));
  }
  return out;
}

// One round over the spool, as LogRound over the log, with one cursor or
// two, each drained on its own and saved: what the power cut left of the
// cursors' files is where the reopened spool reads from.
Tally SpoolRound(const RoundSetup& s) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  fs::create_directory(dir);
  const std::string what = "spool round (" + Describe(s) + ")";
  std::mt19937_64 rng(s.seed * 0x9e3779b97f4a7c15u);
  NoDiskSyncEnv disk;
  FaultEnv faults(disk);
  CrashEnv crash(dir, faults);
  OmitSyncEnv omitting(crash, s.omit);
  Env& env = s.omit == Omit::kNothing ? static_cast<Env&>(crash) : omitting;
  static constexpr std::uint64_t kSegmentBytes[] = {4096, 20000, 40000, 100000};
  SpoolSettings settings{
      .dir = dir, .keep_free = 0, .segment_bytes = kSegmentBytes[rng() % std::size(kSegmentBytes)]};
  if (rng() % 2 == 0) settings.cursors.push_back("second");
  const std::size_t cursors = settings.cursors.size();

  Tally fail;
  fail.rounds = fail.rounds_with_loss = 1;
  auto spool = Spool::Open(settings, env);
  if (!spool) {
    fail.first_problem = what + ": open: " + spool.error().Text();
    return fail;
  }
  if (s.failed_sync) {
    // A segment's, a cursor file's or the directory's, once the spool runs.
    const bool dir_sync = rng() % 4 == 0;
    faults.Add({.op = dir_sync ? testing::Op::kFsync : testing::Op::kFdatasync,
                .nth = static_cast<int>(1 + rng() % 40)});
  }
  Answers answers;
  std::vector<std::set<std::uint64_t>> drained(cursors);
  const auto append = [&](Spool& to, std::uint32_t batch) {
    const std::vector<payload::Record> records = MakeRecords(rng, batch);
    std::vector<const payload::Record*> ptrs;
    std::vector<std::uint64_t> keys;
    for (const payload::Record& r : records) {
      ptrs.push_back(&r);
      keys.push_back(std::uint64_t{batch} << 32 | (keys.size() & 0xffffffff));
    }
    answers.Add(keys, to.Append(Points{.records = ptrs}).has_value());
  };

  const std::uint32_t batches = 8 + static_cast<std::uint32_t>(rng() % 50);
  const std::uint32_t cut_at = static_cast<std::uint32_t>(rng() % (batches + 1));
  std::uint32_t batch = 1;
  for (; batch <= batches; ++batch) {
    if (batch == cut_at) crash.CutPowerAfter(rng() % 12);
    if (crash.power_cut()) break;
    append(**spool, batch);
    if (rng() % 3 != 0 || crash.power_cut()) continue;
    // A drain: reads, takes some or all of what it read (as a store write
    // that decided only some does), and moves its cursor past them.
    const std::size_t c = rng() % cursors;
    auto read = (*spool)->Read(settings.cursors[c], 1 + rng() % 80);
    if (!read || read->entries.empty()) continue;
    const std::size_t n = read->entries.size();
    const std::size_t took = rng() % 2 == 0 ? n : 1 + rng() % n;
    for (std::size_t i = 0; i < took; ++i) {
      if (const auto key = RecordKey(read->entries[i])) drained[c].insert(*key);
    }
    (void)(*spool)->Advance(settings.cursors[c], took == n ? read->next_from : read->next[took - 1],
                            took);
  }
  spool->reset();
  const CrashEnv::Lost lost = crash.Crash(s.mode, s.seed);

  auto reopened = Spool::Open(settings, disk);
  if (!reopened) {
    fail.first_problem = what + ": reopen after the power cut: " + reopened.error().Text();
    return fail;
  }
  for (int i = 0; i < 3; ++i, ++batch) append(**reopened, batch);

  Tally t;
  std::set<std::uint64_t> missing;  // from any cursor's reading, counted once
  for (std::size_t c = 0; c < cursors; ++c) {
    const std::string cursor_what = what + (c == 0 ? "" : ", cursor " + settings.cursors[c]);
    std::vector<std::optional<std::uint64_t>> keys;
    std::string problem;
    for (int reads = 0; (*reopened)->Behind(settings.cursors[c]); ++reads) {
      auto read = (*reopened)->Read(settings.cursors[c], 100);
      if (!read) {
        problem = read.error().Text();
        break;
      }
      if (read->entries.empty() && reads > 100000) {
        problem = "the cursor stands still";
        break;
      }
      for (const std::string& e : read->entries) keys.push_back(RecordKey(e));
      (void)(*reopened)->Advance(settings.cursors[c], read->next_from, read->entries.size());
    }
    Tally one = Check(answers, drained[c], keys, cursor_what, missing);
    if (!problem.empty()) {
      one.rounds_with_loss = 1;
      if (one.first_problem.empty()) one.first_problem = cursor_what + ": read back: " + problem;
    }
    if (c > 0) one.rounds = one.answered_200 = 0;  // one round, one set of answers
    t.Add(one);
  }
  t.rounds_with_loss = std::min<std::uint64_t>(t.rounds_with_loss, 1);
  t.missing = missing.size();
  t.lost_writes = lost.writes + lost.dir_changes;
  return t;
}

// The rounds the brief run makes, or the long mode's count.
std::vector<RoundSetup> Rounds(std::uint64_t count, Omit omit) {
  const std::uint64_t first = harrowlark::testing::EnvNumber("HARROWLARK_POWER_SEED", 1);
  std::vector<RoundSetup> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t seed = first + i;
    out.push_back({.seed = seed,
                   .mode = omit != Omit::kNothing || seed % 2 == 0 ? CrashEnv::Mode::kDropUnsynced
                                                                   : CrashEnv::Mode::kKeepSome,
                   .failed_sync = omit == Omit::kNothing && seed % 3 == 0,
                   .omit = omit});
  }
  return out;
}

TEST(PowerLossTest, CrashEnvKeepsWhatASyncCovered) {
  TempDir tmp;
  const std::string dir = tmp.File("d");
  fs::create_directory(dir);
  NoDiskSyncEnv disk;
  FaultEnv faults(disk);
  CrashEnv crash(dir, faults);
  std::vector<int> fds;
  const auto write = [&](const std::string& name, const std::string& text, off_t at) {
    const int fd = crash.Open(dir + "/" + name, O_RDWR | O_CREAT, 0600);
    fds.push_back(fd);
    EXPECT_EQ(crash.PwriteAll(fd, text.data(), text.size(), at), 0);
    return fd;
  };
  const int dir_fd = crash.Open(dir, O_RDONLY | O_DIRECTORY, 0);
  fds.push_back(dir_fd);
  ASSERT_EQ(crash.Fdatasync(write("a", "synced", 0)), 0);
  ASSERT_EQ(crash.Fdatasync(write("c", "old", 0)), 0);
  ASSERT_EQ(crash.Fdatasync(write("d.new", "renamed", 0)), 0);
  ASSERT_EQ(crash.Fsync(dir_fd), 0);

  write("a", "+late", 6);
  ASSERT_EQ(crash.Fdatasync(write("b", "no directory sync", 0)), 0);
  // A sync that fails loses its writes for good, even when a later one
  // succeeds: the disk holds zeros where they were.
  faults.Add({.op = testing::Op::kFdatasync, .path = "d/c"});
  const int c = write("c", "lost", 3);
  EXPECT_NE(crash.Fdatasync(c), 0);
  write("c", "kept", 7);
  ASSERT_EQ(crash.Fdatasync(c), 0);
  // A rename of a synced file, undone without the directory's fsync.
  ASSERT_EQ(crash.Rename(dir + "/d.new", dir + "/d"), 0);
  for (const int fd : fds) ::close(fd);

  const CrashEnv::Lost lost = crash.Crash(CrashEnv::Mode::kDropUnsynced, 1);
  EXPECT_EQ(tmp.Read("d/a"), "synced");
  EXPECT_FALSE(fs::exists(dir + "/b"));
  EXPECT_EQ(tmp.Read("d/c"), std::string("old\0\0\0\0kept", 11));
  EXPECT_EQ(tmp.Read("d/d.new"), "renamed");
  EXPECT_FALSE(fs::exists(dir + "/d"));
  EXPECT_EQ(lost.writes, 1u);
  EXPECT_EQ(lost.dir_changes, 2u);  // b created, d.new renamed

  // Keeping some: over many seeds, states from none to all of an unsynced
  // write turn up, with nothing but the bytes written.
  std::set<std::string> states;
  const std::string more(3 * 4096, 'x');
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    const int fd = crash.Open(dir + "/a", O_RDWR | O_TRUNC, 0);
    ASSERT_EQ(crash.PwriteAll(fd, "synced", 6, 0), 0);
    ASSERT_EQ(crash.Fdatasync(fd), 0);
    ASSERT_EQ(crash.PwriteAll(fd, more.data(), more.size(), 6), 0);
    ::close(fd);
    crash.Crash(CrashEnv::Mode::kKeepSome, seed);
    const std::string got = tmp.Read("d/a");
    ASSERT_EQ(got.substr(0, 6), "synced") << seed;
    for (const char ch : got.substr(6)) ASSERT_TRUE(ch == 'x' || ch == '\0') << seed;
    states.insert(got);
  }
  EXPECT_EQ(states.count("synced"), 1u);
  EXPECT_EQ(states.count("synced" + more), 1u);
  EXPECT_GT(states.size(), 4u);
}

TEST(PowerLossTest, RecordsAnswered200SurviveAPowerCut) {
  const std::uint64_t rounds = harrowlark::testing::EnvNumber("HARROWLARK_POWER_ROUNDS", 20);
  for (const auto& [name, round] : {std::pair{"segment log", &LogRound}, {"spool", &SpoolRound}}) {
    Tally total;
    for (const RoundSetup& s : Rounds(rounds, Omit::kNothing)) {
      const Tally t = round(s);
      total.Add(t);
      EXPECT_EQ(t.missing + t.damaged + t.out_of_order + t.rounds_with_loss, 0u) << t.first_problem;
    }
    std::cout << "power-loss rounds (" << name << "): " << total.Line() << "\n";
    // Rounds in which the crash dropped nothing would prove nothing.
    EXPECT_GT(total.lost_writes, 0u) << name;
    EXPECT_GT(total.answered_200, 0u) << name;
  }
}

// With a sync taken out the rounds must find what it no longer covers, or
// the check above could pass without looking.
TEST(PowerLossTest, RoundsFindTheLossWithASyncTakenOut) {
  const std::uint64_t rounds = harrowlark::testing::EnvNumber("HARROWLARK_POWER_ROUNDS", 20);
  for (const auto& [name, round] : {std::pair{"segment log", &LogRound}, {"spool", &SpoolRound}}) {
    for (const Omit omit : {Omit::kSegmentSync, Omit::kDirSync}) {
      const char* sync = omit == Omit::kSegmentSync ? "segment fdatasync" : "directory fsync";
      Tally total;
      for (const RoundSetup& s : Rounds(rounds, omit)) total.Add(round(s));
      std::cout << "power-loss rounds (" << name << ") without the " << sync << ": " << total.Line()
                << "\n";
      EXPECT_GT(total.missing, 0u) << name << ", " << sync;
      EXPECT_GT(total.rounds_with_loss, total.rounds / 2) << name << ", " << sync;
    }
  }
}

}  // namespace
}  // namespace harrowlark::receiver
