#include "receiver/store/spool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/store/writer.h"
#include "tests/support/tempdir.h"

namespace harrowlark::receiver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A store that keeps what it takes as "node ts" texts ("expected node ts"
// for the gateway's own points), in the order written; it fails while
// failing is set, and refuses (400) a write holding a node named "bad...".
struct Taken {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int writes = 0;
  bool failing = false;
};

class FakeStore final : public Store {
 public:
  explicit FakeStore(Taken& t) : t_(t) {}
  base::Result<void> Write(const base::Context&, const Points& points) override {
    const std::lock_guard lock(t_.mu);
    ++t_.writes;
    t_.cv.notify_all();
    if (t_.failing) return base::Fail(base::Error::HttpStatus(503, "store answered 503"));
    std::vector<std::string> lines;
    for (const payload::Record* r : points.records) {
      if (r->node.starts_with("bad")) {
        return base::Fail(base::Error::HttpStatus(400, "store answered 400 Bad Request"));
      }
      lines.push_back(r->node + " " + std::to_string(r->ts));
    }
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

base::Result<void> Hold(Spool& spool, const std::vector<payload::Record>& records) {
  std::vector<const payload::Record*> p;
  for (const auto& r : records) p.push_back(&r);
  return spool.Append({.records = p});
}

std::unique_ptr<Spool> OpenSpool(const std::string& dir, SpoolSettings s = {}) {
  s.dir = dir;
  s.keep_free = 0;
  auto spool = Spool::Open(s);
  EXPECT_TRUE(spool) << spool.error().Text();
  return spool ? std::move(*spool) : nullptr;
}

void DrainInto(Spool& spool, Taken& taken, StoreStats& stats, double rate = 100000) {
  spool.StartDrain(std::make_unique<FakeStore>(taken), stats,
                   {.rate = rate,
                    .backoff = std::chrono::milliseconds(10),
                    .max_backoff = std::chrono::milliseconds(50)});
}

// Waits (generously) until nothing waits in the spool.
bool Drained(const Spool& spool) {
  for (int i = 0; i < 3000 && spool.HasBacklog(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !spool.HasBacklog();
}

std::string Metrics(const Spool& spool) {
  std::string out = "\n";
  spool.AppendPrometheus(out);
  return out;
}

TEST(SpoolEntryTest, EveryKindReadsBackAsItWasHeld) {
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
  EXPECT_EQ(e->kind, SpoolEntry::Kind::kExpected);
  EXPECT_EQ(e->expected.node, "db-1");
  EXPECT_EQ(e->expected.ts, 1700000010);
  EXPECT_EQ(x->kind, SpoolEntry::Kind::kRefused);
  EXPECT_EQ(x->refused.reason, "clock");
  EXPECT_EQ(x->refused.ts, 1700000020);

  // Every shorter prefix and any longer text is refused, as are unknown kinds.
  for (const std::string& entry : out) {
    for (std::size_t n = 0; n < entry.size(); ++n) {
      EXPECT_FALSE(DecodeEntry(std::string_view(entry).substr(0, n))) << n;
    }
    EXPECT_FALSE(DecodeEntry(entry + "x"));
  }
  std::string unknown = out[2];
  unknown[0] = 'Q';
  EXPECT_FALSE(DecodeEntry(unknown));
}

TEST(SpoolTest, DrainsEverythingInTheOrderItWasHeld) {
  testing::TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(Hold(*spool, Records({{"a", 1}, {"b", 1}})));
  const std::vector<ExpectedPoint> expected = {{"a", 0}, {"b", 0}};
  ASSERT_TRUE(spool->Append({.expected = expected}));
  const std::vector<InfoPoint> info = {{"a", {{"env", "prod"}}, 0}};
  ASSERT_TRUE(spool->Append({.info = info}));
  ASSERT_TRUE(Hold(*spool, Records({{"a", 2}})));
  EXPECT_EQ(spool->waiting(), 6U);
  Taken taken;
  StoreStats stats;
  DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  const std::lock_guard lock(taken.mu);
  EXPECT_THAT(taken.lines, ElementsAre("a 1", "b 1", "expected a 0", "expected b 0",
                                       "info a env=prod 0", "a 2"));
  EXPECT_THAT(Metrics(*spool), HasSubstr("\nharrowlark_receiver_spool_drained_records_total 3\n"));
  EXPECT_THAT(Metrics(*spool), HasSubstr("\nharrowlark_receiver_spool_records 0\n"));
}

TEST(SpoolTest, AFailingStoreCostsNothingAndRefusalsCostOnlyThemselves) {
  testing::TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  Taken taken;
  taken.failing = true;
  StoreStats stats;
  ASSERT_TRUE(Hold(*spool, Records({{"a", 1}, {"bad-1", 1}, {"b", 1}})));
  DrainInto(*spool, taken, stats);
  {
    std::unique_lock lock(taken.mu);
    ASSERT_TRUE(
        taken.cv.wait_for(lock, std::chrono::seconds(30), [&] { return taken.writes >= 3; }));
    taken.failing = false;
  }
  ASSERT_TRUE(Hold(*spool, Records({{"a", 2}})));
  ASSERT_TRUE(Drained(*spool));
  const std::lock_guard lock(taken.mu);
  EXPECT_THAT(taken.lines, ElementsAre("a 1", "b 1", "a 2"));
  EXPECT_THAT(Metrics(*spool),
              HasSubstr("harrowlark_receiver_spool_dropped_records_total{reason=\"refused\"} 1\n"));
}

TEST(SpoolTest, ARestartDrainsWhatWaitsAndNothingTwice) {
  testing::TempDir dir;
  Taken taken;
  StoreStats stats;
  {
    auto spool = OpenSpool(dir.path());
    ASSERT_TRUE(spool);
    ASSERT_TRUE(Hold(*spool, Records({{"a", 1}, {"b", 1}})));
    DrainInto(*spool, taken, stats);
    ASSERT_TRUE(Drained(*spool));
    ASSERT_TRUE(Hold(*spool, Records({{"a", 2}})));  // may or may not drain before the stop
  }
  {
    // Held before a stop, no drain running.
    auto spool = OpenSpool(dir.path());
    ASSERT_TRUE(spool);
    ASSERT_TRUE(Hold(*spool, Records({{"b", 2}})));
  }
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  DrainInto(*spool, taken, stats);
  ASSERT_TRUE(Drained(*spool));
  const std::lock_guard lock(taken.mu);
  EXPECT_THAT(taken.lines, ElementsAre("a 1", "b 1", "a 2", "b 2"));
}

TEST(SpoolTest, OneGatewayOneSpoolAndAnUnusableDirectoryFailsAtStart) {
  testing::TempDir dir;
  auto first = OpenSpool(dir.path());
  ASSERT_TRUE(first);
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
  const Case cases[] = {
      {"full", {.max_bytes = 200}, "full", "the spool is full"},
      {"age", {.max_age = std::chrono::seconds(0)}, "age", "has waited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto spool = OpenSpool(dir.path(), c.settings);
    ASSERT_TRUE(spool);
    ASSERT_TRUE(Hold(*spool, Records({{"a", 1}})));
    const auto refused = Hold(*spool, Records({{std::string(150, 'b'), 1}}));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Text(), HasSubstr(c.text));
    EXPECT_THAT(Metrics(*spool),
                HasSubstr(std::string("harrowlark_receiver_spool_refused_appends_total{reason=\"") +
                          c.reason + "\"} 1\n"));
    EXPECT_EQ(spool->waiting(), 1U);
  }
  testing::TempDir dir;
  auto spool = Spool::Open({.dir = dir.path(), .keep_free = std::uint64_t{1} << 62});
  ASSERT_TRUE(spool);
  const auto refused = Hold(**spool, Records({{"a", 1}}));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("--spool-keep-free"));
}

TEST(SpoolTest, TheDrainKeepsToItsRate) {
  testing::TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  std::vector<payload::Record> records;
  for (int i = 0; i < 150; ++i) records.push_back({.node = "n" + std::to_string(i), .ts = 1});
  ASSERT_TRUE(Hold(*spool, records));
  Taken taken;
  StoreStats stats;
  const auto start = std::chrono::steady_clock::now();
  DrainInto(*spool, taken, stats, /*rate=*/50);
  ASSERT_TRUE(Drained(*spool));
  // 150 at 50 a second: the first 51 at once, the rest over two seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

TEST(WriteOrHoldTest, HoldsWhatTheStoreFailsAndEverythingBehindABacklog) {
  testing::TempDir dir;
  auto spool = OpenSpool(dir.path());
  ASSERT_TRUE(spool);
  Taken taken;
  FakeStore store(taken);
  auto ctx = base::Context::New();
  ASSERT_TRUE(ctx);
  const std::vector<ExpectedPoint> one = {{"a", 30}};
  ASSERT_TRUE(WriteOrHold(store, spool.get(), *ctx, {.expected = one}));
  EXPECT_EQ(spool->waiting(), 0U);  // written

  taken.failing = true;
  ASSERT_TRUE(WriteOrHold(store, spool.get(), *ctx, {.expected = one}));
  EXPECT_EQ(spool->waiting(), 1U);  // held
  taken.failing = false;
  const int writes = taken.writes;
  ASSERT_TRUE(WriteOrHold(store, spool.get(), *ctx, {.expected = one}));
  EXPECT_EQ(taken.writes, writes);  // behind the backlog, the store is not asked
  EXPECT_EQ(spool->waiting(), 2U);
}

}  // namespace
}  // namespace harrowlark::receiver
