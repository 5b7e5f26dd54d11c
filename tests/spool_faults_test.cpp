// The gateway's spool where the disk misbehaves, end to end with the built
// binary: a failed fdatasync, a read error, a zeroed page, a position ahead
// of the log, a full or read-only file system, names among the segments
// that are not segments, and a store too slow for large writes. One table,
// a row per fault, each set up as a machine meets it; each checks the
// spool's promise (every record answered 200 reaches the store, at least
// once) and that its counters say what its disk holds.
//
// I/O errors come from io_fault_shim (support/io_fault_shim.c) preloaded
// into the gateway; each such row checks that its fault was met. The rows
// that mount a file system need root and skip without it. Run one row with
// e.g. --gtest_filter='*R4_*'.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "tests/support/fake_store.h"
#include "tests/support/gateway.h"
#include "tests/support/small_fs.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"
#include "tests/support/wait.h"

namespace harrowlark {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;
using testing::Gateway;
using ::testing::HasSubstr;
using Mode = FakeStore::Mode;

constexpr std::string_view kToken = "spool-faults-token-0123456789";
constexpr std::string_view kWaiting = "harrowlark_receiver_spool_records";
constexpr std::string_view kBytes = "harrowlark_receiver_spool_bytes";
constexpr std::string_view kCorrupt = "harrowlark_receiver_spool_corrupt_bytes_total";
constexpr std::string_view kCorrections = "harrowlark_receiver_spool_position_corrections_total";
constexpr std::string_view kUnreadable = "harrowlark_receiver_spool_unreadable_bytes_total";
constexpr std::string_view kDroppedRefused =
    R"(harrowlark_receiver_spool_dropped_records_total{reason="refused"})";

// The smallest bound, 1 MiB, makes segments of 128 KiB (an eighth of it);
// records of kLongName-byte nodes (284 bytes each) fill one with 462, so
// that kRecords fill three.
const std::vector<std::string> kSmallSegments = {"--spool-max-bytes", "1048576"};
constexpr std::size_t kLongName = 250;
constexpr int kRecords = 1000;
// An entry's bytes before its node's name: the record header (CRC-32C 4,
// length 2, type 1), the entry's kind (1), the time it was held (8), the
// name's length (1).
constexpr std::size_t kBeforeNode = 17;
// An entry that does not fit in what is left of a 32 KiB block goes on in
// the next, after a record header of its own.
constexpr std::size_t kBlock = 32768;
constexpr std::size_t kHeader = 7;
constexpr std::string_view kSecondSegment = "00000000000000000002.seg";

// The flags of every gateway here, then more.
std::vector<std::string> Args(const FakeStore& store, const std::string& spool,
                              std::vector<std::string> more = {}) {
  std::vector<std::string> args = {
      "--token", std::string(kToken), "--store", store.URL(),           "--spool",
      spool,     "--spool-keep-free", "0",       "--store-timeout-sec", "1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The launcher of a gateway whose file operations fail as faults says (see
// io_fault_shim.c). A sanitized gateway is told that the shim loads first.
std::vector<std::string> Faults(std::string_view faults) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {testing::FindProgram("env"), "LD_PRELOAD=" HARROWLARK_IO_FAULT_SHIM,
          "HARROWLARK_FAULT=" + std::string(faults),
          "ASAN_OPTIONS=" + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0"};
}

// Node i of a row, "row-0007", padded with x to width bytes; no name of a
// row holds another's.
std::string NodeName(std::string_view row, int i, std::size_t width = 0) {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", i);
  std::string node = std::string(row) + "-" + number;
  if (node.size() + 1 < width) node += "-" + std::string(width - node.size() - 1, 'x');
  return node;
}

std::vector<std::string> Nodes(std::string_view row, int count, std::size_t width = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(NodeName(row, i, width));
  return out;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A node's name without its padding, for a message.
std::string Short(const std::string& node) {
  const std::size_t pad = node.find("-x");
  return pad == std::string::npos ? node : node.substr(0, pad);
}

// What became of posts: the nodes answered 200, and the others with their
// status (0: no answer).
struct Posted {
  std::vector<std::string> ok;
  std::vector<std::pair<std::string, int>> not_ok;

  std::string Refusals() const {
    std::ostringstream s;
    s << not_ok.size() << " answered other than 200";
    for (std::size_t i = 0; i < not_ok.size() && i < 5; ++i) {
      s << (i == 0 ? ": " : ", ") << Short(not_ok[i].first) << " " << not_ok[i].second;
    }
    return s.str();
  }
};

// Posts a record of each node, now, in order on one connection, or from
// several connections at once. A connection whose post went unanswered
// (within 30 s) posts no more: a gateway that hangs fails the row instead
// of holding it for each record.
Posted PostEach(const Gateway& gw, const std::vector<std::string>& nodes, int connections = 1) {
  std::vector<int> status(nodes.size());
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        testing::Poster poster(gw.port(), std::string(kToken));
        for (std::size_t i = c; i < nodes.size(); i += connections) {
          status[i] = poster.PostStatus(testing::Record(nodes[i], R"("cpu":1)"));
          if (status[i] == 0) break;
        }
      });
    }
  }
  Posted out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (status[i] == 200) {
      out.ok.push_back(nodes[i]);
    } else {
      out.not_ok.emplace_back(nodes[i], status[i]);
    }
  }
  return out;
}

// Waits until the store has kept a record of each node; those it has not
// after limit.
std::vector<std::string> Missing(const FakeStore& store, const std::vector<std::string>& nodes,
                                 std::chrono::seconds limit) {
  std::vector<std::string> missing;
  testing::WaitUntil(
      [&] {
        const auto stored = store.Stored();
        missing.clear();
        for (const std::string& n : nodes) {
          if (!stored.contains(n)) missing.push_back(n);
        }
        return missing.empty();
      },
      limit, 200ms);
  return missing;
}

std::string MissingText(const std::vector<std::string>& missing, std::size_t of) {
  std::ostringstream s;
  s << "records answered 200 missing from the store: " << missing.size() << " of " << of;
  for (std::size_t i = 0; i < missing.size() && i < 5; ++i) {
    s << (i == 0 ? " (" : ", ") << Short(missing[i]);
  }
  s << (missing.empty() ? "" : missing.size() > 5 ? ", ...)" : ")");
  return s.str();
}

#define EXPECT_ALL_STORED(store, nodes, limit)                            \
  do {                                                                    \
    const auto& want_ = (nodes);                                          \
    const auto missing_ = Missing((store), want_, (limit));               \
    EXPECT_TRUE(missing_.empty()) << MissingText(missing_, want_.size()); \
  } while (0)

// The first line of text that holds part, "" when none does.
std::string LineWith(const std::string& text, std::string_view part) {
  const std::size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const std::size_t begin = text.rfind('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     text.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
}

bool IsSegmentName(const std::string& name) {
  return name.size() == 24 && name.ends_with(".seg") && name.find_first_not_of("0123456789") == 20;
}

// The bytes of each regular file under the spool, by its path there.
std::map<std::string, std::string> Files(const std::string& spool) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(spool)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    out[std::filesystem::relative(e.path(), spool).string()] =
        base::ReadFile(e.path().string()).value_or("");
  }
  return out;
}

// The spool's segments, oldest first: number and size.
std::vector<std::pair<std::uint64_t, std::size_t>> Segments(const std::string& spool) {
  std::vector<std::pair<std::uint64_t, std::size_t>> out;
  for (const auto& [name, bytes] : Files(spool)) {
    if (IsSegmentName(name)) out.emplace_back(std::stoull(name), bytes.size());
  }
  return out;
}

// A segment's bytes with the header that begins each block after the first
// left out, so that a record split across a block's end reads whole.
std::string Joined(const std::string& segment) {
  std::string joined;
  for (std::size_t at = 0; at < segment.size(); at += kBlock) {
    const std::size_t from = at == 0 ? 0 : std::min(at + kHeader, segment.size());
    joined.append(segment, from, at + kBlock - from);
  }
  return joined;
}

// The nodes whose record lies in no segment but `segment` (in it, or in
// whatever it became), and those in the other segments.
std::pair<std::vector<std::string>, std::vector<std::string>> SplitBySegment(
    const std::string& spool, const std::vector<std::string>& nodes, std::string_view segment) {
  std::vector<std::string> others;
  for (const auto& [name, bytes] : Files(spool)) {
    if (IsSegmentName(name) && name != segment) others.push_back(Joined(bytes));
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& n : nodes) {
    bool elsewhere = false;
    for (const std::string& joined : others) {
      elsewhere = elsewhere || joined.find(n) != std::string::npos;
    }
    (elsewhere ? out.second : out.first).push_back(n);
  }
  return out;
}

// Where the entry of node's record lies in a segment's bytes, [begin, end);
// the length is its first record's, as its header says.
std::pair<std::size_t, std::size_t> EntryOf(const std::string& bytes, std::string_view node) {
  const std::size_t begin = bytes.find(node) - kBeforeNode;
  const std::size_t length = static_cast<unsigned char>(bytes[begin + 4]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(bytes[begin + 5]))
                                 << 8;
  return {begin, begin + kHeader + length};
}

void Rewrite(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::WriteFile(path, bytes, 0600)) << path;
}

// Zeroes the entry of node's record wherever the spool still holds it, as
// a write-back that the disk lost leaves it; whether it was there.
bool ZeroEntry(const std::string& spool, const std::string& node) {
  for (auto [name, bytes] : Files(spool)) {
    if (!IsSegmentName(name) || bytes.find(node) == std::string::npos) continue;
    const auto [begin, end] = EntryOf(bytes, node);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
              bytes.begin() + static_cast<std::ptrdiff_t>(end), '\0');
    Rewrite(spool + "/" + name, bytes);
    return true;
  }
  return false;
}

// Leaves in the spool what the current version writes, its segments and a
// position, the position being text.
void SetPosition(const std::string& spool, std::string_view text) {
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    if (!IsSegmentName(e.path().filename().string())) std::filesystem::remove_all(e.path());
  }
  Rewrite(spool + "/position", std::string(text));
}

// ---------------------------------------------------------------------------
// The rows.

// 1. A position past the log, naming a segment newer than any (7 of 3).
// Seen: segments 1 and 2 deleted undrained, every record lost, nothing
// said. Wanted: the position is garbage, the drain starts at the first
// segment, and the correction is counted.
void PositionNamesASegmentNewerThanAny() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  const auto nodes = Nodes("newer", kRecords, kLongName);
  {
    Gateway gw(Args(store, spool, kSmallSegments));
    ASSERT_TRUE(gw.started());
    const Posted p = PostEach(gw, nodes, 4);
    ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
    ASSERT_EQ(gw.Stop().exit_code, 0);
  }
  const auto segments = Segments(spool);
  ASSERT_GE(segments.size(), 3u);
  SetPosition(spool, std::to_string(segments.back().first + 4) + " 0\n");

  Gateway gw(Args(store, spool, kSmallSegments));
  ASSERT_TRUE(gw.started());
  EXPECT_EQ(gw.Metric(kWaiting), static_cast<double>(nodes.size())) << "spool_records at start";
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, nodes, 30s);
  EXPECT_EQ(gw.Metric(kCorrections), 1) << "spool_position_corrections_total";
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 1. A position past its segment's end (1 5000 on a 108-byte segment).
// Seen: the records appended after the restart land below the saved
// position, hidden from the drain. Wanted: the position moved back to the
// segment's end, new records in a new segment, the correction counted.
void PositionPastItsSegmentsEnd() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  {
    Gateway gw(Args(store, spool));
    ASSERT_TRUE(gw.started());
    const Posted p = PostEach(gw, Nodes("end-before", 1));
    ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
    ASSERT_EQ(gw.Stop().exit_code, 0);
  }
  const auto segments = Segments(spool);
  ASSERT_EQ(segments.size(), 1u);
  const auto [newest, size] = segments.back();
  ASSERT_LT(size, 5000u);
  SetPosition(spool, std::to_string(newest) + " 5000\n");

  Gateway gw(Args(store, spool));
  ASSERT_TRUE(gw.started());
  const auto later = Nodes("end-after", 8);
  const Posted p = PostEach(gw, later);
  EXPECT_TRUE(p.not_ok.empty()) << p.Refusals();
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, p.ok, 30s);
  EXPECT_EQ(gw.Metric(kCorrections), 1) << "spool_position_corrections_total";
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// Posts a record of each node to a gateway whose sixth fdatasync of the
// first segment fails, the store down: one is answered 503, the others 200.
struct FailedSync {
  std::vector<std::string> ok;
  std::string refused;
};
FailedSync HoldAcrossAFailedSync(Gateway& gw, const std::vector<std::string>& nodes) {
  const Posted p = PostEach(gw, nodes);
  EXPECT_EQ(p.not_ok.size(), 1u) << p.Refusals();
  EXPECT_THAT(gw.Log(), HasSubstr("io-fault: fdatasync"));
  return {p.ok, p.not_ok.empty() ? "" : p.not_ok[0].first};
}
constexpr std::string_view kSixthSyncFails = "fdatasync:0001.seg:6:EIO";

// 2. A failed fdatasync: 5 records 200, 1 record 503, 5 more 200; SIGKILL;
// the 503'd record's bytes zeroed wherever they still lie (the write-back
// the failed sync lost).
// Seen: the 5 later records lost with it. Wanted: the failed sync's bytes
// cut back, no later record ever after them, so that each 200 survives.
void FailedSyncThenACrash() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  FailedSync held;
  {
    Gateway gw(Args(store, spool), testing::DefaultNodes(), 0600, Faults(kSixthSyncFails));
    ASSERT_TRUE(gw.started());
    held = HoldAcrossAFailedSync(gw, Nodes("lost-sync", 11));
    ASSERT_FALSE(held.refused.empty());
    gw.Stop(SIGKILL);
  }
  EXPECT_FALSE(ZeroEntry(spool, held.refused))
      << "the entry whose sync failed is still in the log, and was zeroed";

  Gateway gw(Args(store, spool));
  ASSERT_TRUE(gw.started());
  EXPECT_EQ(gw.Metric(kWaiting), static_cast<double>(held.ok.size())) << "spool_records at start";
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, held.ok, 30s);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 2b. As 2, but the drain finished first; then SIGKILL, the 503'd record
// zeroed, a restart and 8 posts while the store is down. Seen: the file cut
// below the saved position, new records appended under it, 6 of 8 lost.
void FailedSyncDrainedThenACrash() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  FailedSync held;
  {
    Gateway gw(Args(store, spool), testing::DefaultNodes(), 0600, Faults(kSixthSyncFails));
    ASSERT_TRUE(gw.started());
    held = HoldAcrossAFailedSync(gw, Nodes("drained-sync", 11));
    ASSERT_FALSE(held.refused.empty());
    store.SetMode(Mode::kUp);
    const auto missing = Missing(store, held.ok, 30s);
    ASSERT_TRUE(missing.empty()) << MissingText(missing, held.ok.size());
    ASSERT_TRUE(gw.WaitForMetric(kWaiting, 0, 30s)) << gw.Metrics();
    gw.Stop(SIGKILL);
  }
  ZeroEntry(spool, held.refused);

  store.SetMode(Mode::kDown);
  Gateway gw(Args(store, spool));
  ASSERT_TRUE(gw.started());
  const Posted p = PostEach(gw, Nodes("after-sync", 8));
  EXPECT_TRUE(p.not_ok.empty()) << p.Refusals();
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, p.ok, 30s);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 3. As 2 with --spool-replay-rate 1, the store (one that refuses a sample
// older than its series' newest, as Prometheus) back while the node goes on
// posting. Seen: the 503'd entry left in the log uncounted, spool_records 0
// with an entry undrained, the node's new records written straight to the
// store, its held record after them: refused, lost.
void FailedSyncWhileTheDrainIsSlow() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  store.RefuseOutOfOrder();
  Gateway gw(Args(store, spool, {"--spool-replay-rate", "1"}), testing::DefaultNodes(), 0600,
             Faults("fdatasync:0001.seg:4:EIO"));
  ASSERT_TRUE(gw.started());
  const std::string node = "in-order";
  const std::int64_t base = testing::NowSeconds() - 600;
  testing::Poster poster(gw.port(), std::string(kToken));
  std::vector<std::int64_t> ok;
  int refused = 0;
  const auto post = [&](std::int64_t ts) {
    const int status = poster.PostStatus(testing::Record(node, R"("cpu":1)", ts));
    if (status == 200) ok.push_back(ts);
    refused += status != 200;
  };
  for (int i = 0; i < 7; ++i) post(base + i);
  ASSERT_EQ(refused, 1) << "one record answered 503 by its failed sync";
  ASSERT_THAT(gw.Log(), HasSubstr("io-fault: fdatasync"));
  const std::vector<std::int64_t> held = ok;

  store.SetMode(Mode::kUp);
  const auto all_in = [&](const std::vector<std::int64_t>& times) {
    const auto stored = store.TimesStored(node);
    return std::ranges::all_of(
        times, [&](std::int64_t t) { return std::ranges::find(stored, t) != stored.end(); });
  };
  // The node goes on posting, slower than the drain's rate, so that only a
  // miscount can leave its backlog behind.
  std::int64_t next = base + 100;
  testing::WaitUntil(
      [&] {
        if (ok.size() >= held.size() + 4 && all_in(ok)) return true;
        post(next++);
        return false;
      },
      40s, 1500ms);
  std::vector<std::int64_t> missing;
  const auto stored = store.TimesStored(node);
  for (const std::int64_t t : ok) {
    if (std::ranges::find(stored, t) == stored.end()) missing.push_back(t - base);
  }
  EXPECT_THAT(missing, ::testing::IsEmpty())
      << "records answered 200 missing from the store (seconds after the first), of " << ok.size()
      << "; held before the store came back: " << held.size() << ", spool_records now "
      << gw.Metric(kWaiting);
  EXPECT_EQ(gw.Metric(kDroppedRefused), 0) << "held records the store refused as out of order";
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

constexpr std::string_view kSecondSegmentUnreadable = "pread:0002.seg:1+:EIO,read:0002.seg:1+:EIO";

// Checks what a gateway did with a second segment it could not read: its
// bytes counted, nothing left waiting, and the file kept aside under a name
// no segment has (here one of its records, unreadable, tells it).
void ExpectSetAside(const Gateway& gw, const std::string& spool, const std::string& unreadable) {
  EXPECT_THAT(gw.Log(), ::testing::ContainsRegex("io-fault: p?read"));
  EXPECT_TRUE(testing::WaitUntil([&] { return gw.Metric(kUnreadable) > 0; }, 10s))
      << "spool_unreadable_bytes_total " << gw.Metric(kUnreadable);
  EXPECT_TRUE(gw.WaitForMetric(kWaiting, 0, 10s)) << "spool_records " << gw.Metric(kWaiting);
  bool kept = false;
  for (const auto& [name, bytes] : Files(spool)) {
    kept = kept || (!IsSegmentName(name) && Joined(bytes).find(unreadable) != std::string::npos);
  }
  EXPECT_TRUE(kept) << "no file of the spool but its segments holds the unreadable segment";
}

// 4. pread of segment 2 of 3 returns EIO, at start. Seen: exit 1, a crash
// loop under systemd. Wanted: the gateway starts, delivers what it can read
// and sets the unreadable part aside, counted.
void UnreadableSegmentAtStart() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  const auto nodes = Nodes("eio-start", kRecords, kLongName);
  {
    Gateway gw(Args(store, spool, kSmallSegments));
    ASSERT_TRUE(gw.started());
    const Posted p = PostEach(gw, nodes, 4);
    ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
    ASSERT_EQ(gw.Stop().exit_code, 0);
  }
  ASSERT_GE(Segments(spool).size(), 3u);
  const auto [unreadable, readable] = SplitBySegment(spool, nodes, kSecondSegment);
  ASSERT_FALSE(unreadable.empty());

  store.SetMode(Mode::kUp);
  Gateway gw(Args(store, spool, kSmallSegments), testing::DefaultNodes(), 0600,
             Faults(kSecondSegmentUnreadable));
  ASSERT_TRUE(gw.started());
  const Posted live = PostEach(gw, Nodes("eio-start-live", 3));
  EXPECT_TRUE(live.not_ok.empty()) << live.Refusals();
  EXPECT_ALL_STORED(store, Join(readable, live.ok), 60s);
  ExpectSetAside(gw, spool, unreadable[0]);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 4. pread of segment 2 of 3 returns EIO while the gateway runs. Seen: the
// drain retries for ever, throwing away what it read before the error;
// every new record queues behind it, none reach a healthy store.
void UnreadableSegmentWhileRunning() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  const auto nodes = Nodes("eio-running", kRecords, kLongName);
  Gateway gw(Args(store, spool, kSmallSegments), testing::DefaultNodes(), 0600,
             Faults(kSecondSegmentUnreadable));
  ASSERT_TRUE(gw.started());
  const Posted p = PostEach(gw, nodes, 4);
  ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
  // Set aside or not, what the second segment held is what it cannot read.
  const auto [unreadable, readable] = SplitBySegment(spool, nodes, kSecondSegment);
  ASSERT_FALSE(unreadable.empty());

  store.SetMode(Mode::kUp);
  const Posted live = PostEach(gw, Nodes("eio-running-live", 3));
  EXPECT_TRUE(live.not_ok.empty()) << live.Refusals();
  EXPECT_ALL_STORED(store, Join(readable, live.ok), 60s);
  ExpectSetAside(gw, spool, unreadable[0]);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 5. A store that takes small writes in time but not the drain's first,
// whole backlog within --store-timeout-sec 1. Seen: the drain wrote the
// same chunk again for ever (a timeout did not shrink it), nothing drained.
// Wanted: a timeout shrinks the chunk; the store receives at most twice
// what was held, and the backlog empties.
void TimedOutWritesShrinkTheChunk() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  Gateway gw(Args(store, spool));
  ASSERT_TRUE(gw.started());
  const auto nodes = Nodes("slow-store", 300);
  const Posted p = PostEach(gw, nodes);
  ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
  store.SlowAbove(200, 1500ms);
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, nodes, 30s);
  EXPECT_TRUE(gw.WaitForMetric(kWaiting, 0, 10s)) << "spool_records " << gw.Metric(kWaiting);
  EXPECT_LE(store.RecordsReceived(), 2 * nodes.size())
      << "records the store received for " << nodes.size() << " held";
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 6. Bytes 4096-8191 of segment 1 zeroed (a page the disk lost), in an
// older segment or in the newest one (which the start scans for a torn
// tail). Seen: every record after the page in its 32 KiB block lost too.
// Wanted: only the entries the page overlaps are lost.
void ZeroedPage(std::string_view row, const std::vector<std::string>& flags, int records) {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  const auto nodes = Nodes(row, records, kLongName);
  {
    Gateway gw(Args(store, spool, flags));
    ASSERT_TRUE(gw.started());
    const Posted p = PostEach(gw, nodes, 4);
    ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
    ASSERT_EQ(gw.Stop().exit_code, 0);
  }
  const std::string first = spool + "/00000000000000000001.seg";
  std::string bytes = Files(spool)["00000000000000000001.seg"];
  ASSERT_GT(bytes.size(), 16384u);
  std::vector<std::string> intact;
  std::size_t lost = 0, intact_after = 0;
  for (const std::string& n : nodes) {
    if (bytes.find(n) == std::string::npos) {
      intact.push_back(n);  // in a later segment, or across a block's end
      continue;
    }
    const auto [begin, end] = EntryOf(bytes, n);
    if (begin < 8192 && end > 4096) {
      ++lost;
    } else {
      intact.push_back(n);
      intact_after += begin >= 8192 && begin < 32768;
    }
  }
  ASSERT_GT(intact_after, 0u);
  std::fill(bytes.begin() + 4096, bytes.begin() + 8192, '\0');
  Rewrite(first, bytes);

  Gateway gw(Args(store, spool, flags));
  ASSERT_TRUE(gw.started());
  EXPECT_EQ(gw.Metric(kWaiting), static_cast<double>(intact.size()))
      << "spool_records at start; " << lost << " entries overlap the zeroed page, " << intact_after
      << " intact ones follow it in its block";
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, intact, 30s);
  EXPECT_TRUE(testing::WaitUntil([&] { return gw.Metric(kCorrupt) > 0; }, 10s))
      << "spool_corrupt_bytes_total " << gw.Metric(kCorrupt);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 7. A 4 MiB tmpfs, --spool-max-bytes 1048576: an outage's records held,
// the file system filled, the store back (the drain cannot save its
// position), space freed, then a second outage. Seen: the drained segments
// never removed (no later save tried with nothing waiting), so the second
// outage met 503 "the spool is full" while little waited.
void FullFileSystemWhileSavingThePosition() {
  testing::TempDir dir;
  const testing::SmallFileSystem fs(dir.File("small"), "4m");
  if (!fs.error().empty()) GTEST_SKIP() << fs.error();
  const std::string spool = dir.File("small/spool");
  const std::string filler = dir.File("small/filler");
  FakeStore store;
  store.SetMode(Mode::kDown);
  Gateway gw(Args(store, spool, {"--spool-max-bytes", "1048576"}));
  ASSERT_TRUE(gw.started());
  const auto first = Nodes("full-fs-first", 2400, kLongName);
  const Posted p = PostEach(gw, first, 4);
  ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
  testing::FillFileSystem(filler, 0);
  ASSERT_EQ(std::filesystem::space(dir.File("small")).available, 0u);
  store.SetMode(Mode::kUp);
  const auto missing = Missing(store, first, 60s);
  ASSERT_TRUE(missing.empty()) << MissingText(missing, first.size());
  ASSERT_TRUE(gw.WaitForMetric(kWaiting, 0, 30s)) << gw.Metrics();

  std::filesystem::remove(filler);
  EXPECT_TRUE(testing::WaitUntil([&] { return gw.Metric(kBytes) < (1 << 20) / 4; }, 30s))
      << "spool_bytes " << gw.Metric(kBytes) << " with nothing waiting and room to save again";
  store.SetMode(Mode::kDown);
  const Posted second = PostEach(gw, Nodes("full-fs-second", 2400, kLongName), 4);
  EXPECT_TRUE(second.not_ok.empty()) << "the second outage: " << second.Refusals() << " of 2400";
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, second.ok, 60s);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 8. --spool-replay-rate 5, 10 records held, then 8 records a second with
// the store up. Seen: the backlog grew and never drained (the rate bounded
// everything the drain wrote, the live records behind the backlog
// included). Wanted: the drain writes the inflow plus up to the rate, so a
// backlog shrinks whenever the store keeps up.
void ReplayRateIsBeyondTheInflow() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  Gateway gw(Args(store, spool, {"--spool-replay-rate", "5"}));
  ASSERT_TRUE(gw.started());
  const Posted held = PostEach(gw, Nodes("rate-held", 10));
  ASSERT_TRUE(held.not_ok.empty()) << held.Refusals();
  store.SetMode(Mode::kUp);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> live;
  std::jthread agents([&] {
    testing::Poster poster(gw.port(), std::string(kToken));
    for (int i = 0; !stop; ++i) {
      const std::string node = NodeName("rate-live", i);
      if (poster.PostStatus(testing::Record(node, R"("cpu":1)")) == 200) {
        const std::lock_guard lock(mu);
        live.push_back(node);
      }
      std::this_thread::sleep_for(125ms);
    }
  });
  double most = 0;
  const bool emptied = testing::WaitUntil(
      [&] {
        const double waiting = gw.Metric(kWaiting);
        most = std::max(most, waiting);
        return waiting == 0;
      },
      20s, 100ms);
  const double left = gw.Metric(kWaiting);
  stop = true;
  agents.join();
  EXPECT_TRUE(emptied) << "the backlog of 10 at 8 records/s: spool_records up to " << most << ", "
                       << left << " after 20 s";
  if (emptied) EXPECT_ALL_STORED(store, Join(held.ok, live), 30s);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 9. A directory of the second segment's name in an empty spool, the store
// down, records posted until the log passes segment 2. Seen: 503 ("create
// ...0002.seg: file exists") for every record once the log moves on.
// Wanted: the taken number skipped, and not counted as missing.
void DirectoryTakesTheNextSegmentsName() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  std::filesystem::create_directories(spool + "/" + std::string(kSecondSegment));
  FakeStore store;
  store.SetMode(Mode::kDown);
  Gateway gw(Args(store, spool, kSmallSegments));
  ASSERT_TRUE(gw.started());
  const Posted p = PostEach(gw, Nodes("taken-name", kRecords, kLongName), 4);
  EXPECT_TRUE(p.not_ok.empty()) << p.Refusals() << " of " << kRecords;
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, p.ok, 30s);
  EXPECT_EQ(LineWith(gw.Log(), "segments missing"), "");
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// 9. A directory or a FIFO of a middle segment's name in a spool that holds
// records (segment 2 of 3 gone, something else in its place). Seen: the
// start stops ("is a directory") or blocks opening the FIFO. Wanted: it
// starts and delivers segments 1 and 3.
void NotAFileInPlaceOfAMiddleSegment(bool fifo) {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  const auto nodes = Nodes(fifo ? "fifo-middle" : "dir-middle", kRecords, kLongName);
  {
    Gateway gw(Args(store, spool, kSmallSegments));
    ASSERT_TRUE(gw.started());
    const Posted p = PostEach(gw, nodes, 4);
    ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
    ASSERT_EQ(gw.Stop().exit_code, 0);
  }
  ASSERT_GE(Segments(spool).size(), 3u);
  const auto [gone, kept] = SplitBySegment(spool, nodes, kSecondSegment);
  const std::string second = spool + "/" + std::string(kSecondSegment);
  std::filesystem::remove(second);
  if (fifo) {
    ASSERT_EQ(mkfifo(second.c_str(), 0600), 0);
  } else {
    std::filesystem::create_directory(second);
  }

  store.SetMode(Mode::kUp);
  Gateway gw(Args(store, spool, kSmallSegments));
  ASSERT_TRUE(gw.started());
  EXPECT_ALL_STORED(store, kept, 30s);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// Also seen: a stray name of a high-numbered segment (here a symbolic link
// to a file elsewhere) in a spool that holds records. Seen: it taken for
// the log's newest segment, its target cut and appended to, and "5
// segments missing ... records lost" for segments that never existed.
// Wanted: nothing but a regular segment file is followed or opened, and
// the missing count names only numbers between real segments.
void StrayLinkOfASegmentsName() {
  testing::TempDir dir;
  const std::string spool = dir.File("spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  std::vector<std::string> ok;
  {
    Gateway gw(Args(store, spool));
    ASSERT_TRUE(gw.started());
    const Posted p = PostEach(gw, Nodes("stray-before", 20));
    ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
    ok = p.ok;
    ASSERT_EQ(gw.Stop().exit_code, 0);
  }
  const std::string outside = dir.Write("outside", "not the spool's\n");
  ASSERT_EQ(symlink(outside.c_str(), (spool + "/00000000000000000007.seg").c_str()), 0);

  Gateway gw(Args(store, spool));
  ASSERT_TRUE(gw.started());
  const Posted p = PostEach(gw, Nodes("stray-after", 5));
  EXPECT_TRUE(p.not_ok.empty()) << p.Refusals();
  store.SetMode(Mode::kUp);
  EXPECT_ALL_STORED(store, Join(ok, p.ok), 30s);
  EXPECT_TRUE(dir.Read("outside") == "not the spool's\n")
      << "the link's target was cut and written to: " << dir.Read("outside").size() << " bytes";
  EXPECT_EQ(LineWith(gw.Log(), "segments missing"), "");
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// Also seen: a spool on a file system that became read-only stops the
// gateway at start. Wanted: it starts, drains what it can read, and
// answers 503 to what it cannot hold.
void ReadOnlyFileSystemAtStart() {
  testing::TempDir dir;
  testing::SmallFileSystem fs(dir.File("small"), "4m");
  if (!fs.error().empty()) GTEST_SKIP() << fs.error();
  const std::string spool = dir.File("small/spool");
  FakeStore store;
  store.SetMode(Mode::kDown);
  const auto nodes = Nodes("read-only", 50);
  {
    Gateway gw(Args(store, spool));
    ASSERT_TRUE(gw.started());
    const Posted p = PostEach(gw, nodes);
    ASSERT_TRUE(p.not_ok.empty()) << p.Refusals();
    ASSERT_EQ(gw.Stop().exit_code, 0);
  }
  ASSERT_EQ(fs.MakeReadOnly(), "");

  store.SetMode(Mode::kUp);
  Gateway gw(Args(store, spool));
  ASSERT_TRUE(gw.started());
  EXPECT_ALL_STORED(store, nodes, 30s);
  store.SetMode(Mode::kDown);
  const Posted p = PostEach(gw, Nodes("read-only-after", 1));
  ASSERT_EQ(p.not_ok.size(), 1u);
  EXPECT_EQ(p.not_ok[0].second, 503);
  EXPECT_EQ(gw.Stop().exit_code, 0);
}

// ---------------------------------------------------------------------------

struct Row {
  std::string name;
  std::function<void()> run;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"R1_PositionNamesASegmentNewerThanAny", PositionNamesASegmentNewerThanAny},
    {"R1_PositionPastItsSegmentsEnd", PositionPastItsSegmentsEnd},
    {"R2_FailedSyncThenACrash", FailedSyncThenACrash},
    {"R2b_FailedSyncDrainedThenACrash", FailedSyncDrainedThenACrash},
    {"R3_FailedSyncWhileTheDrainIsSlow", FailedSyncWhileTheDrainIsSlow},
    {"R4_UnreadableSegmentAtStart", UnreadableSegmentAtStart},
    {"R4_UnreadableSegmentWhileRunning", UnreadableSegmentWhileRunning},
    {"R5_TimedOutWritesShrinkTheChunk", TimedOutWritesShrinkTheChunk},
    {"R6_ZeroedPageInAnOlderSegment", [] { ZeroedPage("zeroed-older", kSmallSegments, 500); }},
    {"R6_ZeroedPageInTheNewestSegment", [] { ZeroedPage("zeroed-newest", {}, 100); }},
    {"R7_FullFileSystemWhileSavingThePosition", FullFileSystemWhileSavingThePosition},
    {"R8_ReplayRateIsBeyondTheInflow", ReplayRateIsBeyondTheInflow},
    {"R9_DirectoryTakesTheNextSegmentsName", DirectoryTakesTheNextSegmentsName},
    {"R9_DirectoryInPlaceOfAMiddleSegment", [] { NotAFileInPlaceOfAMiddleSegment(false); }},
    {"R9_FifoInPlaceOfAMiddleSegment", [] { NotAFileInPlaceOfAMiddleSegment(true); }},
    {"Also_StrayLinkOfASegmentsName", StrayLinkOfASegmentsName},
    {"Also_ReadOnlyFileSystemAtStart", ReadOnlyFileSystemAtStart},
};

class SpoolFaultTest : public ::testing::TestWithParam<Row> {};

TEST_P(SpoolFaultTest, EveryRecordAnswered200ReachesTheStore) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Rows, SpoolFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace harrowlark
