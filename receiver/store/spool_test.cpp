/*
 * Checks the receiver's on-disk spool, from the encoding of one entry up to recovery after
 * restarts and I/O faults. Most tests append records to a Spool in a temporary directory, let a
 * Drain copy them into an in-memory FakeStore, wait until no backlog is left, and compare the
 * lines the store took with the metrics text and the files on disk. The test thread and the drain
 * share a Taken, guarded by its mutex while a drain runs. Each spool is declared before its drain,
 * so the drain is destroyed first. Faults come in through an Env given at open and declared before
 * the spool that uses it.
 */
#include "receiver/store/spool.h"

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/store/drain.h"
#include "receiver/store/hold.h"
#include "receiver/store/testing/fault_env.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace harrowlark::receiver {
namespace {

using harrowlark::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fault = receiver::testing;
using Op = fault::Op;

// A store that keeps what it takes as "node ts" texts ("expected node ts"
// for the gateway's own points), in the order written; it fails while
// failing is set, refuses (400) a write holding a node named "bad...", and
// times out on a write of more than most_records records when that is set.
struct Taken {
  // Guards the fields below while a drain is running. Tests set them without it before the drain
  // starts, or when there is no drain at all.
  std::mutex mu;
  // Signalled as each write arrives, before its outcome is decided, and again once lines are
  // stored, so a waiter can count failed tries too.
  std::condition_variable cv;
  std::vector<std::string> lines;
  int writes = 0;
  std::size_t sent = 0;  // records in every write, failed ones too
  bool failing = false;
  // Zero means no limit. The limit itself still passes: with 50 set, a write of 50 records
  // succeeds and one of 51 times out.
  std::size_t most_records = 0;
};

// Keeps a reference to a Taken that the test owns, so what was written can still be read after the
// drain that owns the store is gone, and two drains in turn can add to one list.
class FakeStore final : public Store {
 public:
  explicit FakeStore(Taken& t) : t_(t) {}
  base::Result<void> Write(const base::Context&, const Points& points) override {
    const std::lock_guard lock(t_.mu);
    ++t_.writes;
    // Counted before any of the failure checks, so a test can tell how much was sent in vain.
    t_.sent += points.records.size();
    t_.cv.notify_all();
    if (t_.failing) return base::Fail(base::Error::HttpStatus(503, "store answered 503"));
    if (t_.most_records > 0 && points.records.size() > t_.most_records) {
      return base::Fail(base::Error::WithTimeout("store did not answer within 1s", true));
    }
    // Lines gather here and reach t_.lines after the whole write is accepted. A write of "a" and
    // "bad-1" therefore leaves nothing behind, and "a" shows up once when it is sent again without
    // the bad one.
    std::vector<std::string> lines;
    for (const payload::Record* r : points.records) {
      if (r->node.starts_with("bad")) {
        return base::Fail(base::Error::HttpStatus(400, "store answered 400 Bad Request"));
      }
      lines.push_back(r->node + " " + std::to_string(r->ts));
    }
    // Within one write the kinds come out in a fixed order, records first, whatever order they
    // were held in. Order across kinds shows up only when they arrive in separate writes.
    for (const ExpectedPoint& e : points.expected) {
      lines.push_back("expected " + e.node + " " + std::to_string(e.ts));
    }
    for (const RefusedPoint& e : points.refused) {
      lines.push_back("refused " + e.node + " " + e.reason + " " + std::to_string(e.ts));
    }
    for (const InfoPoint& i : points.info) {
      std::string line = "info " + i.node;
      for (const Label& l : i.labels) line += " " + l.name + "=" + l.value;
      lines.push_back(line + " " + std::to_string(i.ts));
    }
    t_.lines.insert(t_.lines.end(), lines.begin(), lines.end());
    t_.cv.notify_all();
    return {};
  }
  // True of this store because it appends lines without any key, so two records of one node at the
  // same second both stay.
  bool TakesTwoRecordsAtOneSecond() const override { return true; }

 private:
  Taken& t_;
};

std::vector<payload::Record> Records(
    std::initializer_list<std::pair<std::string, std::int64_t>> l) {
  std::vector<payload::Record> out;
  for (const auto& [node, ts] : l) out.push_back({.node = node, .ts = ts});
  return out;
}

// Numbered("n", 3) gives n0, n1 and n2, all at time 1, so the node names alone show whether order
// was kept.
std::vector<payload::Record> Numbered(const std::string& prefix, int n) {
  std::vector<payload::Record> out;
  for (int i = 0; i < n; ++i) out.push_back({.node = prefix + std::to_string(i), .ts = 1});
  return out;
}

// Must give the same text as FakeStore::Write does for a record, since tests compare the two lists
// directly.
std::vector<std::string> Lines(const std::vector<payload::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.node + " " + std::to_string(r.ts));
  return out;
}

// Holds all the records in one Append, so they are accepted or refused together. The batch carries
// pointers into records, which has to stay alive during the call.
base::Result<void> Hold(Spool& spool, const std::vector<payload::Record>& records) {
  std::vector<const payload::Record*> p;
  for (const auto& r : records) p.push_back(&r);
  return spool.Append({.records = p});
}

// Overrides dir and keep_free in the settings passed in: with keep_free at 0, the free space of
// the machine running the tests decides nothing. A failed open is recorded and gives null, so
// callers assert on the result before using it.
std::unique_ptr<Spool> OpenSpool(const std::string& dir, SpoolSettings s = {},
                                 Env& env = DefaultEnv()) {
  s.dir = dir;
  s.keep_free = 0;
  auto spool = Spool::Open(s, env);
  EXPECT_TRUE(spool) << spool.error().Text();
  return spool ? std::move(*spool) : nullptr;
}

// One session of a gateway that holds records and stops: each start
// begins a segment of its own.
void HoldAndStop(const std::string& dir, const std::vector<payload::Record>& records) {
  // The spool closes at the end of this scope, which lets the next one open the same directory. A
  // failed assertion leaves this helper but not the test that called it.
  auto spool = OpenSpool(dir);
  ASSERT_TRUE(spool);
  ASSERT_TRUE(Hold(*spool, records));
}

// The default rate is far above what the tests hold, so the rate does not slow them, and the retry
// delays are milliseconds so that failures are tried again well within the waits.
std::unique_ptr<Drain> DrainInto(Spool& spool, Taken& taken, StoreStats& stats,
                                 double rate = 100000) {
  auto drain = Drain::Start(spool, std::make_unique<FakeStore>(taken), stats,
                            {.rate = rate,
                             .backoff = std::chrono::milliseconds(10),
                             .max_backoff = std::chrono::milliseconds(50),
                             .save_retry = std::chrono::milliseconds(10)});
  EXPECT_TRUE(drain);
  return drain ? std::move(*drain) : nullptr;
}

// Waits (generously) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  return harrowlark::testing::WaitUntil(cond, std::chrono::seconds(30),
                                        std::chrono::milliseconds(10));
}

// Covers every cursor of the spool, not just the one a drain moves. Tests read the store's lines
// right after it returns, so they rely on a write being finished before the backlog counts as
// gone.
bool Drained(const Spool& spool) {
  return Eventually([&] { return !spool.HasBacklog(); });
}

// The leading newline lets Series match a metric on the very first line. Without a drain, the text
// holds the spool's own series alone.
std::string Metrics(const Spool& spool, const Drain* drain = nullptr) {
  std::string out = "\n";
  spool.AppendPrometheus(out);
  if (drain != nullptr) drain->AppendPrometheus(out);
  return out;
}

// The newlines on both sides make the match exact: a value of 1 does not match 10, and a longer
// metric name that ends the same way does not match either.
std::string Series(std::string_view name, std::uint64_t value) {
  return "\nharrowlark_receiver_" + std::string(name) + " " + std::to_string(value) + "\n";
}

// Returns a copy made under the lock, because the drain may still be adding lines. The caller must
// not hold taken.mu already.
std::vector<std::string> Got(Taken& taken) {
  const std::lock_guard lock(taken.mu);
  return taken.lines;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Pads the number with zeros to 20 digits, the length of the largest 64-bit number: segment 2
// becomes nineteen zeros, "2" and ".seg".
std::string Segment(const TempDir& dir, int n) {
  return dir.File(std::string(20 - std::to_string(n).size(), '0') + std::to_string(n) + ".seg");
}

TEST(SpoolEntryTest, EveryKindReadsBackAsItWasHeld) {
  // Values at the edges: a 255-byte node, a time before 1970, a reading of zero and the largest
  // 64-bit counter. The bare record below leaves most fields out, and their defaults have to come
  // back as well.
  payload::Record full{.node = std::string(255, 'n'),
                       .ts = -5,
                       .cpu = 12.5,
                       .ram = 0,
                       .disk = 100,
                       .net_rx_total = ~std::uint64_t{0},
                       .net_tx_total = 7};
  payload::Record bare{.node = "web-01", .ts = 1700000000, .disk = 3.25};
  const std::vector<const payload::Record*> records = {&full, &bare};
  const std::vector<ExpectedPoint> expected = {{"db-1", 1700000010}};
  const std::vector<RefusedPoint> refused = {{"db-2", "clock", 1700000020}};
  // The longest label texts the tokens file lets through, and none at all.
  const std::vector<InfoPoint> info = {
      {"web-01",
       {{std::string(64, 'N'), std::string(128, 'v')}, {"env", "a\\b,c=d \"e\""}},
       1700000030},
      {std::string(255, 'n'), {}, 1700000040}};
  std::vector<std::string> out;
  // Entries come out by kind, in the order records, expected, refused, info: out[0] and out[1] are
  // the two records, out[2] is db-1, out[3] is db-2, and out[4] and out[5] are the infos. All
  // carry the held time 42.
  EncodeEntries({.records = records, .expected = expected, .refused = refused, .info = info}, 42,
                out);
  ASSERT_EQ(out.size(), 6U);
  const auto a = DecodeEntry(out[0]), b = DecodeEntry(out[1]), e = DecodeEntry(out[2]),
             x = DecodeEntry(out[3]), i = DecodeEntry(out[4]), j = DecodeEntry(out[5]);
  ASSERT_TRUE(a && b && e && x && i && j);
  EXPECT_EQ(i->kind, SpoolEntry::Kind::kInfo);
  EXPECT_EQ(i->info.node, "web-01");
  EXPECT_EQ(i->info.labels, info[0].labels);
  EXPECT_EQ(i->info.ts, 1700000030);
  EXPECT_EQ(j->info.node, info[1].node);
  EXPECT_TRUE(j->info.labels.empty());
  EXPECT_EQ(j->info.ts, 1700000040);
  EXPECT_EQ(a->record, full);
  EXPECT_EQ(b->record, bare);
  EXPECT_EQ(a->held_at, 42);
  // EntryHeldAt works on the encoded text itself and has to agree with the held_at that
  // DecodeEntry gives.
  EXPECT_EQ(EntryHeldAt(out[5]), 42);
  EXPECT_EQ(e->kind, SpoolEntry::Kind::kExpected);
  EXPECT_EQ(e->expected.node, "db-1");
  EXPECT_EQ(e->expected.ts, 1700000010);
  EXPECT_EQ(x->kind, SpoolEntry::Kind::kRefused);
  EXPECT_EQ(x->refused.reason, "clock");
  EXPECT_EQ(x->refused.ts, 1700000020);

  // Every shorter prefix and any longer text is refused, as are unknown kinds.
  for (const std::string& entry : out) {
    // Starts at 0, so the empty text is refused too.
    for (std::size_t n = 0; n < entry.size(); ++n) {
      EXPECT_FALSE(DecodeEntry(std::string_view(entry).substr(0, n))) << n;
    }
    EXPECT_FALSE(DecodeEntry(entry + "x"));
  }
  // The first byte tells the kind. The rest stays a valid expected entry, so the refusal can come
  // from the kind alone.
  std::string unknown = out[2];
  unknown[0] = 'Q';
  EXPECT_FALSE(DecodeEntry(unknown));
}

TEST(SpoolTest, DrainsEverythingInTheOrderItWasHeld) {
  TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(Hold(*spool, Records({{"a", 1}, {"b", 1}})));
  const std::vector<ExpectedPoint> expected = {{"a", 0}, {"b", 0}};
  ASSERT_TRUE(spool->Append({.expected = expected}));
  const std::vector<InfoPoint> info = {{"a", {{"env", "prod"}}, 0}};
  ASSERT_TRUE(spool->Append({.info = info}));
  ASSERT_TRUE(Hold(*spool, Records({{"a", 2}})));
  // Entries of every kind count here: 2 records, 2 expected, 1 info and 1 record make 6. The
  // drained metric below counts records alone, which makes 3.
  EXPECT_EQ(spool->waiting(), 6U);
  Taken taken;
  StoreStats stats;
  auto drain = DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  // "a 2" comes last although FakeStore puts records first within a write, so the drain must have
  // sent it in a later write than the expected and info points before it.
  EXPECT_THAT(Got(taken), ElementsAre("a 1", "b 1", "expected a 0", "expected b 0",
                                      "info a env=prod 0", "a 2"));
  EXPECT_THAT(Metrics(*spool, drain.get()), HasSubstr(Series("spool_drained_records_total", 3)));
  EXPECT_THAT(Metrics(*spool), HasSubstr(Series("spool_records", 0)));
}

TEST(SpoolTest, AFailingStoreCostsNothingAndRefusalsCostOnlyThemselves) {
  TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  Taken taken;
  taken.failing = true;
  StoreStats stats;
  ASSERT_TRUE(Hold(*spool, Records({{"a", 1}, {"bad-1", 1}, {"b", 1}})));
  auto drain = DrainInto(*spool, taken, stats);
  {
    std::unique_lock lock(taken.mu);
    // Three failed writes show that the drain keeps trying after a 503. The flag is then cleared
    // under the same lock, so the next write sees it.
    ASSERT_TRUE(
        taken.cv.wait_for(lock, std::chrono::seconds(30), [&] { return taken.writes >= 3; }));
    taken.failing = false;
  }
  ASSERT_TRUE(Hold(*spool, Records({{"a", 2}})));
  ASSERT_TRUE(Drained(*spool));
  EXPECT_THAT(Got(taken), ElementsAre("a 1", "b 1", "a 2"));
  // One record counts as dropped: neither the 503 answers nor being held beside bad-1 cost the
  // other records anything.
  EXPECT_THAT(Metrics(*spool, drain.get()),
              HasSubstr("harrowlark_receiver_spool_dropped_records_total{reason=\"refused\"} 1\n"));
}

TEST(SpoolTest, ARestartDrainsWhatWaitsAndNothingTwice) {
  TempDir dir;
  Taken taken;
  StoreStats stats;
  {
    auto spool = OpenSpool(dir.path());
    ASSERT_TRUE(spool);
    ASSERT_TRUE(Hold(*spool, Records({{"a", 1}, {"b", 1}})));
    // Declared after the spool in this scope, so the drain stops before the spool closes. The next
    // open of the directory needs both gone.
    auto drain = DrainInto(*spool, taken, stats);
    ASSERT_TRUE(Drained(*spool));
    ASSERT_TRUE(Hold(*spool, Records({{"a", 2}})));  // may or may not drain before the stop
  }
  HoldAndStop(dir.path(), Records({{"b", 2}}));  // held with no drain running
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  auto drain = DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  // "a 2" appears once either way: if it was written before the stop, the saved position has to
  // cover it, and if not, it still waits in the log.
  EXPECT_THAT(Got(taken), ElementsAre("a 1", "b 1", "a 2", "b 2"));
}

TEST(SpoolTest, OneGatewayOneSpoolAndAnUnusableDirectoryFailsAtStart) {
  TempDir dir;
  auto first = OpenSpool(dir.path());
  ASSERT_TRUE(first);
  // The mask leaves out the set-id and sticky bits, and what remains must give access to the owner
  // and to nobody else.
  EXPECT_EQ(std::filesystem::status(dir.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // This open comes from the same process, so the lock has to keep that out too. Classic fcntl
  // record locks would not, as they do not conflict within one process.
  auto second = Spool::Open({.dir = dir.path()});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("another harrowlark-receiver has it"));
  first.reset();
  EXPECT_TRUE(Spool::Open({.dir = dir.path(), .keep_free = 0}));

  // Root may write anywhere; nobody can make a directory under a file.
  const std::string file = dir.Write("plain", "x");
  auto under_file = Spool::Open({.dir = file + "/spool"});
  ASSERT_FALSE(under_file);
  EXPECT_THAT(under_file.error().Text(), HasSubstr("plain/spool"));
}

TEST(SpoolTest, BoundsAnswerBeforeAnythingIsHeld) {
  struct Case {
    const char* name;
    SpoolSettings settings;
    const char* reason;
    const char* text;
  };
  // The first record fits in 200 bytes, and the second, with its 150-byte name, goes past them.
  // With a max_age of zero the first append still passes because nothing waits yet, and from then
  // on the waiting record is already too old.
  const Case cases[] = {
      {"full", {.max_bytes = 200}, "full", "the spool is full"},
      {"age", {.max_age = std::chrono::seconds(0)}, "age", "has waited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto spool = OpenSpool(dir.path(), c.settings);
    ASSERT_TRUE(spool);
    ASSERT_TRUE(Hold(*spool, Records({{"a", 1}})));
    const auto refused = Hold(*spool, Records({{std::string(150, 'b'), 1}}));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Text(), HasSubstr(c.text));
    EXPECT_THAT(Metrics(*spool),
                HasSubstr(std::string("harrowlark_receiver_spool_refused_appends_total{reason=\"") +
                          c.reason + "\"} 1\n"));
    // The refused append left nothing behind; the first record is still the only one waiting.
    EXPECT_EQ(spool->waiting(), 1U);
  }
  TempDir dir;
  // Opened directly because OpenSpool would set keep_free back to 0. 2^62 bytes is more than a
  // disk has free, and the open still succeeds: this bound is applied when something is appended.
  auto spool = Spool::Open({.dir = dir.path(), .keep_free = std::uint64_t{1} << 62});
  ASSERT_TRUE(spool);
  const auto refused = Hold(**spool, Records({{"a", 1}}));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("--spool-keep-free"));
}

TEST(SpoolTest, TheDrainKeepsToItsRate) {
  TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  // All held before the drain starts, so no inflow adds to the rate being measured.
  ASSERT_TRUE(Hold(*spool, Numbered("n", 150)));
  Taken taken;
  StoreStats stats;
  const auto start = std::chrono::steady_clock::now();
  auto drain = DrainInto(*spool, taken, stats, /*rate=*/50);
  ASSERT_TRUE(Drained(*spool));
  // 150 at 50 a second: the first 51 at once, the rest over two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

// The rate bounds what the drain writes beyond what is held meanwhile: at 2
// a second, 10 held and 40 more held over a second drain in about 5 s, where
// a rate that counted the inflow too would take 24 s.
TEST(SpoolTest, TheDrainWritesTheInflowBesideItsRate) {
  TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(Hold(*spool, Numbered("held-", 10)));
  Taken taken;
  StoreStats stats;
  const auto start = std::chrono::steady_clock::now();
  auto drain = DrainInto(*spool, taken, stats, /*rate=*/2);
  std::vector<std::string> want = Lines(Numbered("held-", 10));
  // Ten batches of 4, 100 ms apart, give the 40 records held over about a second while the drain
  // is running.
  for (int i = 0; i < 10; ++i) {
    const auto more = Numbered("live-" + std::to_string(i) + "-", 4);
    ASSERT_TRUE(Hold(*spool, more));
    for (const std::string& line : Lines(more)) want.push_back(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(Drained(*spool));
  // 15 s lies between the two outcomes, about 5 s when the inflow is written beside the rate and
  // about 24 s when it counts against it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(Got(taken), want);
}

// A store that takes 50 records in time and no more: the drain finds that
// out with small writes, not the whole backlog again and again, and the
// backlog empties.
TEST(SpoolTest, AStoreThatTakesOnlySmallWritesDrainsAtMostTwiceOver) {
  TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  const auto held = Numbered("n", 1000);
  ASSERT_TRUE(Hold(*spool, held));
  Taken taken;
  taken.most_records = 50;
  StoreStats stats;
  auto drain = DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  EXPECT_EQ(Got(taken), Lines(held));
  // Taken after the call to Got above, which locks the same mutex; std::mutex cannot be locked
  // twice by one thread.
  const std::lock_guard lock(taken.mu);
  // Each record has to be sent once, so of the 2000 allowed at most 1000 may go to failed tries.
  // Starting with the whole backlog and halving would spend 1000 + 500 + 250 + 125 + 62 = 1937 on
  // failures alone.
  EXPECT_LE(taken.sent, 2 * held.size());
}

// Cursors read one copy of the log, each from where it stands; a segment
// goes once every cursor has saved a position past it.
TEST(SpoolTest, SegmentsStayUntilEveryCursorHasPassedThem) {
  TempDir dir;
  HoldAndStop(dir.path(), Records({{"a", 1}}));
  HoldAndStop(dir.path(), Records({{"b", 1}}));
  auto spool = OpenSpool(dir.path(), {.cursors = {"", "second"}});
  ASSERT_TRUE(spool);
  // A cursor without a saved position starts at the front of the log, and that is saved at open.
  // The file holds a segment number and an offset, and a named cursor has a file of its own.
  EXPECT_EQ(dir.Read("position-second"), "0 0\n");
  // Reads what the cursor has waiting and then moves it past that. Advance takes both the position
  // Read gave and the number of entries, so the two must come from the same Read.
  const auto read_all = [&](std::string_view cursor) {
    auto read = spool->Read(cursor, 10);
    EXPECT_TRUE(read);
    if (!read) return std::vector<std::string>{};
    EXPECT_TRUE(spool->Advance(cursor, read->next_from, read->entries.size()));
    std::vector<std::string> nodes;
    for (const std::string& e : read->entries) nodes.push_back(DecodeEntry(e)->record.node);
    return nodes;
  };
  EXPECT_THAT(read_all(""), ElementsAre("a", "b"));
  EXPECT_FALSE(spool->Behind(""));
  EXPECT_TRUE(spool->Behind("second"));
  EXPECT_TRUE(spool->HasBacklog());
  EXPECT_EQ(spool->waiting(), 2U);
  // The first cursor is done with it, but the second still has "a" to read.
  EXPECT_TRUE(Exists(Segment(dir, 1)));
  // This is the third start on the directory, so "c" goes into segment 3, behind "a" in 1 and "b"
  // in 2.
  ASSERT_TRUE(Hold(*spool, Records({{"c", 1}})));
  EXPECT_THAT(read_all("second"), ElementsAre("a", "b", "c"));
  EXPECT_FALSE(Exists(Segment(dir, 1)));  // both have passed it
  EXPECT_EQ(spool->waiting(), 1U);        // "c", for the first cursor
  EXPECT_THAT(read_all(""), ElementsAre("c"));
  EXPECT_FALSE(spool->HasBacklog());
  // Reading "c" has taken the first cursor into segment 3 as well, so segment 2 may go now.
  EXPECT_FALSE(Exists(Segment(dir, 2)));
}

// A saved position that the log cannot hold, as an operator's edit or a
// lost write leaves it: corrected at start, saved, counted, and nothing
// held after it is lost.
TEST(SpoolPositionTest, APositionTheLogCannotHoldIsCorrectedAtStart) {
  struct Case {
    const char* name;
    // A function of the size of segment 1, because that size is known only after the segment has
    // been written.
    std::function<std::string(std::uint64_t first_size)> position;
    std::vector<std::string> drained;
    int corrections;
    // What the position file must hold right after the open, before anything drains.
    std::function<std::string(std::uint64_t first_size)> saved;
  };
  const auto at = [](std::uint64_t seg, std::uint64_t off) {
    return std::to_string(seg) + " " + std::to_string(off) + "\n";
  };
  // With n the size of segment 1, an offset of n + 5000 is brought back to n, so "a" is not
  // drained again. A segment number of 7, or text that is no position, goes back to 0 0 and
  // everything in the log drains, which may repeat records but loses none.
  const Case cases[] = {
      {"as saved",
       [&](std::uint64_t n) { return at(1, n); },
       {"b 1", "c 1"},
       0,
       [&](std::uint64_t n) { return at(1, n); }},
      {"past its segment's end",
       [&](std::uint64_t n) { return at(1, n + 5000); },
       {"b 1", "c 1"},
       1,
       [&](std::uint64_t n) { return at(1, n); }},
      {"a segment newer than any",
       [&](std::uint64_t) { return at(7, 0); },
       {"a 1", "b 1", "c 1"},
       1,
       [&](std::uint64_t) { return at(0, 0); }},
      {"garbage",
       [](std::uint64_t) { return std::string("seven\n"); },
       {"a 1", "b 1", "c 1"},
       1,
       [&](std::uint64_t) { return at(0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HoldAndStop(dir.path(), Records({{"a", 1}}));
    HoldAndStop(dir.path(), Records({{"b", 1}}));
    HoldAndStop(dir.path(), Records({{"c", 1}}));
    ASSERT_TRUE(Exists(Segment(dir, 3)));
    const std::uint64_t first_size = std::filesystem::file_size(Segment(dir, 1));
    // Written while no spool has the directory open, so the next open is the first to see it.
    dir.Write("position", c.position(first_size));
    auto spool = OpenSpool(dir.path());
    ASSERT_TRUE(spool);
    EXPECT_EQ(dir.Read("position"), c.saved(first_size));
    EXPECT_EQ(spool->waiting(), c.drained.size());
    EXPECT_THAT(Metrics(*spool), HasSubstr(Series("spool_position_corrections_total",
                                                  static_cast<std::uint64_t>(c.corrections))));
    Taken taken;
    StoreStats stats;
    auto drain = DrainInto(*spool, taken, stats);
    ASSERT_TRUE(Drained(*spool));
    EXPECT_EQ(Got(taken), c.drained);
    // Held after the correction: behind it, never below the position.
    ASSERT_TRUE(Hold(*spool, Records({{"d", 1}})));
    ASSERT_TRUE(Drained(*spool));
    // If "d" had landed below the position, it would count as passed: Drained would hold at once
    // and the last line would still be "c 1".
    EXPECT_EQ(Got(taken).back(), "d 1");
  }
}

// A failed fdatasync is never believed later: the batch it covered is
// refused and cut back, the records held after it drain, and the counts
// agree with the log.
TEST(SpoolFaultTest, AFailedSyncHoldsNothingAndCostsNoLaterRecord) {
  TempDir dir;
  fault::FaultEnv env;
  auto spool = OpenSpool(dir.path(), {}, env);
  ASSERT_TRUE(spool);
  const auto before = Numbered("before-", 5), after = Numbered("after-", 5);
  ASSERT_TRUE(Hold(*spool, before));
  // Added after the first batch is safely held, and limited to segment files, so that the next
  // append is the one to meet it.
  env.Add({.op = Op::kFdatasync, .nth = 1, .path = ".seg"});
  const auto refused = Hold(*spool, Records({{"refused", 1}}));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("cannot hold records in the spool"));
  // On Linux, an fdatasync after a failed one can succeed although the data never reached the
  // disk. Trying the sync again would prove nothing, so the failed batch has to leave the log.
  env.Clear();
  ASSERT_TRUE(Hold(*spool, after));
  // 5 before and 5 after; the refused record is not counted.
  EXPECT_EQ(spool->waiting(), 10U);
  EXPECT_THAT(Metrics(*spool),
              HasSubstr("harrowlark_receiver_spool_refused_appends_total{reason=\"error\"} 1\n"));

  Taken taken;
  StoreStats stats;
  {
    // Kept in its own scope so that the drain is gone before the spool it reads from is reset
    // below.
    auto drain = DrainInto(*spool, taken, stats);
    ASSERT_TRUE(Drained(*spool));
  }
  std::vector<std::string> want = Lines(before);
  for (const std::string& l : Lines(after)) want.push_back(l);
  EXPECT_EQ(Got(taken), want);
  // And after a restart, what is held is written, and nothing twice.
  spool.reset();
  // The old spool is reset first because the assignment opens the new one before it would destroy
  // the old one, and the directory lock would still be taken.
  spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  EXPECT_EQ(spool->waiting(), 0U);
  ASSERT_TRUE(Hold(*spool, Records({{"restarted", 1}})));
  auto drain = DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  want.push_back("restarted 1");
  // The same Taken spans both drains, so an entry written again after the restart would show up as
  // an extra line.
  EXPECT_EQ(Got(taken), want);
}

// A segment whose reads fail (EIO) costs only itself: the gateway starts,
// the segments around it drain, its bytes are counted and it is kept under
// a name that says so.
TEST(SpoolFaultTest, AnUnreadableSegmentCostsOnlyWhatCannotBeRead) {
  TempDir dir;
  HoldAndStop(dir.path(), Records({{"a", 1}}));
  HoldAndStop(dir.path(), Records({{"b", 1}}));
  HoldAndStop(dir.path(), Records({{"c", 1}}));
  fault::FaultEnv env;
  // Names segment 2 in full, so "a" in segment 1 and "c" in segment 3 can still be read.
  env.Add({.op = Op::kPread, .nth = 0, .path = "00000000000000000002.seg"});
  auto spool = OpenSpool(dir.path(), {}, env);
  ASSERT_TRUE(spool);
  EXPECT_EQ(spool->waiting(), 2U);  // what could be counted
  Taken taken;
  StoreStats stats;
  auto drain = DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  EXPECT_THAT(Got(taken), ElementsAre("a 1", "c 1"));
  EXPECT_THAT(Metrics(*spool), Not(HasSubstr(Series("spool_unreadable_bytes_total", 0))));
  ASSERT_TRUE(Hold(*spool, Records({{"d", 1}})));  // a later save drops what was drained
  ASSERT_TRUE(Drained(*spool));
  EXPECT_TRUE(Eventually([&] { return !Exists(Segment(dir, 1)); }));
  EXPECT_TRUE(Exists(Segment(dir, 2) + ".unreadable"));
}

// Drained segments go as soon as a position is saved again, also while
// nothing waits; until then the bounds count them.
TEST(SpoolFaultTest, DrainedSegmentsGoOnceAPositionIsSavedAgain) {
  TempDir dir;
  HoldAndStop(dir.path(), Records({{"a", 1}}));
  HoldAndStop(dir.path(), Records({{"b", 1}}));
  fault::FaultEnv env;
  // Makes replacing the position file fail while writes to segments go on as usual.
  env.Add({.op = Op::kRename, .nth = 0, .err = ENOSPC, .path = "position"});
  auto spool = OpenSpool(dir.path(), {}, env);
  ASSERT_TRUE(spool);
  Taken taken;
  StoreStats stats;
  auto drain = DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  EXPECT_THAT(Got(taken), ElementsAre("a 1", "b 1"));
  // The drain has passed this segment, but the position on disk has not moved, and a restart would
  // go by the one on disk.
  EXPECT_TRUE(Exists(Segment(dir, 1)));
  EXPECT_THAT(Metrics(*spool), HasSubstr(Series("spool_position_unsaved", 1)));
  // Left by the two earlier sessions, in which nothing was drained.
  EXPECT_EQ(dir.Read("position"), "0 0\n");

  env.Clear();  // space again
  // Nothing is appended after the fault is cleared, so the retried save alone has to bring this
  // about; DrainInto sets its delay to 10 ms.
  EXPECT_TRUE(Eventually([&] { return !Exists(Segment(dir, 1)) && !Exists(Segment(dir, 2)); }));
  EXPECT_TRUE(Eventually([&] {
    return Metrics(*spool).find(Series("spool_position_unsaved", 0)) != std::string::npos;
  }));
  EXPECT_NE(dir.Read("position"), "0 0\n");
}

// A file system that turned read-only: every write fails with EROFS.
class ReadOnlyEnv final : public Env {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    // O_RDONLY is zero and cannot be tested as a bit, so an open counts as read-only when none of
    // these flags is set.
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) return Refuse();
    return Env::Open(path, flags, mode);
  }
  ssize_t Pwrite(int, const void*, std::size_t, off_t) override { return Refuse(); }
  int Ftruncate(int, off_t) override { return Refuse(); }
  int Rename(const std::string&, const std::string&) override { return Refuse(); }
  int Unlink(const std::string&) override { return Refuse(); }
  int Mkdir(const std::string& path, mode_t) override {
    // A directory that is there answers EEXIST, as it would on a writable file system, so opening
    // an existing spool does not fail at this step.
    errno = Env::Access(path, F_OK) == 0 ? EEXIST : EROFS;
    return -1;
  }

 private:
  static int Refuse() {
    errno = EROFS;
    return -1;
  }
};

TEST(SpoolFaultTest, AReadOnlyFileSystemStartsDrainsAndAnswers503ToWhatItCannotHold) {
  TempDir dir;
  // Both segments are made through the default Env, as ReadOnlyEnv would refuse to write them.
  HoldAndStop(dir.path(), Records({{"a", 1}}));
  HoldAndStop(dir.path(), Records({{"b", 1}}));
  ReadOnlyEnv env;
  auto spool = OpenSpool(dir.path(), {}, env);
  ASSERT_TRUE(spool);
  EXPECT_EQ(spool->waiting(), 2U);
  EXPECT_FALSE(Hold(*spool, Records({{"c", 1}})));
  EXPECT_THAT(Metrics(*spool),
              HasSubstr("harrowlark_receiver_spool_refused_appends_total{reason=\"error\"} 1\n"));
  Taken taken;
  StoreStats stats;
  auto drain = DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  EXPECT_THAT(Got(taken), ElementsAre("a 1", "b 1"));
  // The drain goes on without being able to save its position, and this series tells the operator
  // so.
  EXPECT_THAT(Metrics(*spool), HasSubstr(Series("spool_position_unsaved", 1)));
  // The lock still keeps a second gateway out.
  EXPECT_FALSE(Spool::Open({.dir = dir.path()}, env));
}

TEST(WriteOrHoldTest, HoldsWhatTheStoreFailsAndEverythingBehindABacklog) {
  TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  // No drain runs in this test, so what waits changes only through WriteOrHold, and taken can be
  // used without its lock.
  Holder holder(*spool);
  Taken taken;
  FakeStore store(taken);
  auto ctx = base::Context::New();
  ASSERT_TRUE(ctx);
  const std::vector<ExpectedPoint> one = {{"a", 30}};
  ASSERT_TRUE(WriteOrHold(store, &holder, *ctx, {.expected = one}));
  EXPECT_EQ(spool->waiting(), 0U);  // written

  taken.failing = true;
  // Succeeds although the store answered 503, because a held point is taken care of as far as the
  // caller is concerned.
  ASSERT_TRUE(WriteOrHold(store, &holder, *ctx, {.expected = one}));
  EXPECT_EQ(spool->waiting(), 1U);  // held
  taken.failing = false;
  const int writes = taken.writes;
  // The store works again, but writing this point now would put it ahead of the one already held.
  ASSERT_TRUE(WriteOrHold(store, &holder, *ctx, {.expected = one}));
  EXPECT_EQ(taken.writes, writes);  // behind the backlog, the store is not asked
  EXPECT_EQ(spool->waiting(), 2U);
}

}  // namespace
}  // namespace harrowlark::receiver
