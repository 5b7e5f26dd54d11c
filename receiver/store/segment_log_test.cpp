/*
 * Exercises the segment log against real files: entries are appended, files are then torn, zeroed,
 * removed or made to fail, and the log is read back and compared with what should have survived.
 * MakeEntry gives content that can be regenerated from a size and an index, and ReadAll drives
 * ReadLog in small steps while adding up what was skipped. BuildLayout records where each entry
 * lies, so that the damage table can aim at exact bytes. FaultLog pairs a log with a FaultEnv and
 * sorts each batch into held or refused, and the last table checks readers against that. The file
 * size limit is tested in a forked child, and one test reads while another thread appends.
 */
#include "receiver/store/segment_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "receiver/store/segment_format.h"
#include "receiver/store/testing/fault_env.h"
#include "tests/support/tempdir.h"

namespace harrowlark::receiver {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of LogPosition
// and outside the unnamed one below. Without it a failed comparison would print raw bytes.
void PrintTo(const LogPosition& p, std::ostream* os) {
  *os << "{" << p.segment << ", " << p.offset << "}";
}

namespace {

namespace fmt = segment_format;
namespace fs = std::filesystem;
using harrowlark::testing::TempDir;

// Content that differs by index, so a misplaced or merged entry shows.
std::string MakeEntry(std::size_t size, std::size_t index) {
  // The bytes depend on size and index alone, so a test can rebuild an entry instead of keeping
  // it. ReaderKeepsUpWithAppends relies on this.
  std::string s(size, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(index) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
    // periods; the lowest bit merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string SegPath(const TempDir& dir, std::uint64_t n) { return dir.File(fmt::SegmentName(n)); }

// A failed Open is recorded as a non-fatal failure and comes back as null, so callers assert on
// the pointer before they use it.
std::unique_ptr<SegmentLog> MustOpen(const std::string& dir, std::uint64_t segment_bytes,
                                     LogRecovery* recovery = nullptr) {
  LogRecovery ignored;
  auto log = SegmentLog::Open({.dir = dir, .segment_bytes = segment_bytes},
                              recovery != nullptr ? recovery : &ignored);
  if (!log) ADD_FAILURE() << log.error().Text();
  return log ? std::move(*log) : nullptr;
}

// Everything between from and until, read in small steps the way a drain
// reads, checking that each step either returns entries or reaches until.
struct ReadBack {
  std::vector<std::string> entries;
  std::uint64_t corrupt_bytes = 0;
  std::uint64_t missing_segments = 0;
  // The first non-empty description met on the way, while the byte counts beside it are sums over
  // all steps. The same holds for unreadable_what.
  std::string corrupt_what;
  std::uint64_t unreadable_bytes = 0;
  std::string unreadable_what;
  std::set<std::uint64_t> unreadable_segments;
};
// Follows next_from from one ReadLog to the next until it equals until. The small default limits
// split most logs here into many reads, so resuming in the middle of a segment is tested along
// with the reading itself.
ReadBack ReadAll(const std::string& dir, LogPosition from, LogPosition until,
                 std::size_t max_entries = 7, std::size_t max_bytes = 50000,
                 Env& env = DefaultEnv()) {
  ReadBack out;
  // The bound turns a reader that keeps moving without arriving into a test failure instead of a
  // hang.
  for (int steps = 0; steps < 100000; ++steps) {
    auto r = ReadLog(dir, from, until, max_entries, max_bytes, env);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return out;
    }
    EXPECT_EQ(r->entries.size(), r->next.size());
    // A read that stops short of until must stop right at the end of the last entry it returned,
    // or the next step would skip or repeat bytes. The read that reaches until is exempt, since it
    // may have passed damage after its last entry.
    if (!r->next.empty() && r->next_from != until) {
      EXPECT_EQ(r->next.back(), r->next_from);
    }
    out.corrupt_bytes += r->corrupt_bytes;
    out.missing_segments += r->missing_segments;
    if (out.corrupt_what.empty()) out.corrupt_what = r->corrupt_what;
    out.unreadable_bytes += r->unreadable_bytes;
    if (out.unreadable_what.empty()) out.unreadable_what = r->unreadable_what;
    out.unreadable_segments.insert(r->unreadable_segments.begin(), r->unreadable_segments.end());
    for (auto& e : r->entries) out.entries.push_back(std::move(e));
    // Has to come before the check for an empty read: a step that returns no entries is fine when
    // it reached until. A read from segment 0 that comes back with its position unchanged also
    // ends here, without a failure.
    if (r->next_from == until || (from.segment == 0 && r->next_from == from)) return out;
    if (r->entries.empty()) {
      ADD_FAILURE() << "a read that found nothing stopped before until";
      return out;
    }
    from = r->next_from;
  }
  ADD_FAILURE() << "reading never reached until";
  return out;
}

// What the directory holds under segment names, to set against the running count that bytes()
// returns. Files whose names do not parse, such as a segment renamed with a further suffix, are
// left out.
std::uint64_t DirBytes(const TempDir& dir) {
  std::uint64_t sum = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (fmt::ParseSegmentName(e.path().filename().string())) sum += e.file_size();
  }
  return sum;
}

TEST(SegmentFormatTest, ChecksumAndNames) {
  // The published check value of CRC-32C. The 32 zero bytes and the sentence about the fox are
  // known vectors too, so the polynomial, the bit order and the final inversion are checked
  // against outside values and not just against this implementation.
  EXPECT_EQ(fmt::Crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(fmt::Crc32c(std::string(32, '\0')), 0x8a9136aau);
  EXPECT_EQ(fmt::Crc32c("6789", fmt::Crc32c("12345")), fmt::Crc32c("123456789"));
  // Eight bytes a step and the bytes left over agree with one byte a step.
  const std::string text = MakeEntry(1000, 3);
  // The cuts leave heads and tails that are not multiples of eight: 501 is 62 steps of eight and 5
  // bytes over, and the 499 bytes after it are 62 steps and 3 over.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{501}}) {
    EXPECT_EQ(fmt::Crc32c(text.substr(cut), fmt::Crc32c(text.substr(0, cut))), fmt::Crc32c(text))
        << cut;
  }
  EXPECT_EQ(fmt::Crc32c("The quick brown fox jumps over the lazy dog"), 0x22620404u);
  EXPECT_EQ(fmt::UnmaskCrc(fmt::MaskCrc(0xe3069283u)), 0xe3069283u);

  EXPECT_EQ(fmt::SegmentName(1), "00000000000000000001.seg");
  EXPECT_EQ(fmt::ParseSegmentName("00000000000000000042.seg"), 42u);
  EXPECT_EQ(fmt::ParseSegmentName(fmt::SegmentName(UINT64_MAX)), UINT64_MAX);
  // One case for each way to miss the form: too few digits, number zero, a letter among the
  // digits, something after the extension, another extension, twenty digits above UINT64_MAX, and
  // a sign in a digit's place, which a lenient number parser would take.
  for (const char* name : {"1.seg", "00000000000000000000.seg", "0000000000000000000x.seg",
                           "00000000000000000001.seg.tmp", "00000000000000000001.log",
                           "99999999999999999999.seg", "+0000000000000000001.seg"}) {
    EXPECT_FALSE(fmt::ParseSegmentName(name)) << name;
  }
}

TEST(SegmentLogTest, RoundTripAcrossBlocksAndSegments) {
  TempDir dir;
  // Three blocks, so that segments roll over at a multiple of the block size and entries of
  // several blocks still fit the pattern.
  constexpr std::uint64_t kSegment = 96 * 1024;
  auto log = MustOpen(dir.path(), kSegment);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->end(), (LogPosition{1, 0}));

  std::vector<std::string> want;
  // The index goes on from want.size(), so no two entries share one. An ASSERT in here leaves only
  // the lambda; want then stays as it was, and the comparisons further down fail.
  const auto append = [&](std::vector<std::size_t> sizes) {
    std::vector<std::string> batch;
    for (const std::size_t n : sizes) batch.push_back(MakeEntry(n, want.size() + batch.size()));
    const std::vector<std::string_view> views(batch.begin(), batch.end());
    ASSERT_TRUE(log->Append(views)) << "batch of " << sizes.size();
    want.insert(want.end(), batch.begin(), batch.end());
  };
  // An empty entry still takes a header of 7 bytes. These four take 7 + 8 + 207 + 7 = 229 bytes.
  append({0, 1, 200, 0});
  // The first of these would fill a block exactly if it began one. Here it begins at offset 229,
  // so it is split: 32532 payload bytes in the FIRST record and the other 229 in the LAST. The
  // third one needs FIRST, MIDDLE and LAST records.
  append({fmt::kBlockSize - fmt::kHeaderSize, fmt::kBlockSize, 3 * fmt::kBlockSize + 5});
  // Entries that leave 0 to 7 bytes in their block, so the next one begins
  // after the block's trailer or right at the block's last header.
  for (std::size_t left = 0; left <= fmt::kHeaderSize; ++left) {
    const std::size_t room = fmt::kBlockSize - log->end().offset % fmt::kBlockSize;
    // With room for it in this block, the entry becomes one record of room - left bytes, header
    // included. For left = 1 the log stands at offset 32502 and room is 266: size is 258, the
    // record takes 265, and the byte left over becomes a zero trailer before the 10-byte entry.
    const std::size_t size = room >= 2 * fmt::kHeaderSize + left
                                 ? room - fmt::kHeaderSize - left
                                 : room + fmt::kBlockSize - 2 * fmt::kHeaderSize - left;
    append({size, 10});
  }
  // A fixed seed, and plain remainders instead of a library distribution, give the same sizes with
  // every standard library, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    std::vector<std::size_t> sizes(1 + rng() % 7);
    for (auto& n : sizes) n = rng() % 5000;
    append(sizes);
  }
  ASSERT_TRUE(log->Sync());
  EXPECT_GE(log->end().segment, 4u);
  EXPECT_EQ(log->bytes(), DirBytes(dir));
  // No entry spans two segments: each segment ends with a whole entry.
  for (std::uint64_t s = 1; s < log->end().segment; ++s) {
    EXPECT_GE(fs::file_size(SegPath(dir, s)), kSegment) << s;
    // An entry may begin just below the limit and is then written whole. The longest here is three
    // blocks and 5 bytes, so with its headers it ends less than four blocks and 100 bytes past the
    // limit.
    EXPECT_LT(fs::file_size(SegPath(dir, s)), kSegment + 4 * fmt::kBlockSize + 100) << s;
  }

  // A limit of one entry makes the reader resume after each one; with 100000 the byte limit is
  // what ends a read. One entry is longer than those 64 KiB and has to be returned all the same,
  // or reading could not get past it.
  for (const std::size_t max_entries : {std::size_t{1}, std::size_t{5}, std::size_t{100000}}) {
    const ReadBack got = ReadAll(dir.path(), {0, 0}, log->end(), max_entries, 64 * 1024);
    EXPECT_EQ(got.corrupt_bytes, 0u);
    EXPECT_EQ(got.corrupt_what, "");
    ASSERT_EQ(got.entries.size(), want.size());
    // The size is asserted first and the contents are compared inside EXPECT_TRUE, which keeps
    // gtest from printing whole vectors of binary data on a mismatch.
    EXPECT_TRUE(got.entries == want) << "max_entries " << max_entries;
  }

  // Opened again, it goes on in a new segment: a reader may have passed
  // any offset of the old one.
  const LogPosition end = log->end();
  log.reset();
  LogRecovery rec;
  log = MustOpen(dir.path(), kSegment, &rec);
  ASSERT_TRUE(log);
  EXPECT_EQ(rec.cut_bytes, 0u);
  EXPECT_EQ(rec.what, "");
  // The new segment is begun even though nothing was cut and whatever room the old one had left.
  EXPECT_EQ(log->end(), (LogPosition{end.segment + 1, 0}));
  EXPECT_EQ(log->bytes(), DirBytes(dir));
  const std::string_view more[] = {"after reopening"};
  ASSERT_TRUE(log->Append(more));
  // The old end lies at the end of its file, so this read has to cross into the next segment to
  // find the entry.
  auto r = ReadLog(dir.path(), end, log->end(), 10, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, std::vector<std::string>{"after reopening"});
}

// A log whose layout the damage cases aim at: four segments, entries of a
// few hundred bytes and a few that span blocks.
struct Layout {
  std::vector<std::string> entries;
  // start[i] is where the previous entry ended, or offset 0 when entry i began a segment. It may
  // therefore lie in a block's zero trailer, which header() steps over.
  std::vector<LogPosition> start, end;

  std::set<std::size_t> InSegment(std::uint64_t s) const {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (start[i].segment == s) out.insert(i);
    }
    return out;
  }
  std::uint64_t last_segment() const { return end.back().segment; }
  // Where entry i's first record header is: past a block trailer when it
  // starts in one.
  std::uint64_t header(std::size_t i) const {
    // At offset 32764 only 4 bytes of the block are left, too few for a header, so the record
    // begins at 32768. At a block's very start left is the whole block and the offset stands.
    const std::uint64_t at = start[i].offset;
    const std::uint64_t left = fmt::kBlockSize - at % fmt::kBlockSize;
    return left < fmt::kHeaderSize ? at + left : at;
  }
};
constexpr std::uint64_t kDamageSegment = 64 * 1024;

// With these sizes the four segments hold entries 0 to 15, 16 to 35, 36 to 50 and 51 to 59. The
// damage cases use segment 2 as one in the middle, entry 15 as a long one, and entry 59 as a long
// one at the very end.
Layout BuildLayout(const TempDir& dir) {
  Layout l;
  auto log = MustOpen(dir.path(), kDamageSegment);
  for (std::size_t i = 0; i < 60; ++i) {
    // Small entries run from 300 to 2446 bytes. The 40000-byte ones are longer than a block, so
    // they have at least two records wherever they begin.
    const std::size_t size = i % 10 == 5 || i == 59 ? 40000 : 300 + 37 * i;
    l.entries.push_back(MakeEntry(size, i));
    const LogPosition before = log->end();
    const std::string_view e = l.entries.back();
    EXPECT_TRUE(log->Append({&e, 1}));
    l.end.push_back(log->end());
    // end() before the append still names the old segment when the append rolls over. The segment
    // in which the entry ended tells the two cases apart, because an entry lies in one segment
    // only.
    l.start.push_back(
        l.end.back().segment == before.segment ? before : LogPosition{l.end.back().segment, 0});
  }
  EXPECT_TRUE(log->Sync());
  EXPECT_GE(l.last_segment(), 4u);
  return l;
}

// Opened without truncation, so the other bytes stay. Writing at or past the end makes the file
// longer, which the tests use to fake a tail that was never appended.
void Overwrite(const std::string& path, std::uint64_t at, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

char ReadByte(const std::string& path, std::uint64_t at) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  const int c = std::fgetc(f);
  std::fclose(f);
  return static_cast<char>(c);
}

// The seed is fixed, so each run sees the same bytes, and a shorter string is the beginning of a
// longer one.
std::string Garbage(std::size_t n) {
  std::mt19937 rng(99);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Each case builds the same layout, damages the closed files, opens the log again and compares
// three things: the bytes Open cut, the entries that can still be read, and whether the reader
// reports the damage that was left in place.
TEST(SegmentLogTest, DamageCostsOnlyWhatItTouched) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const Layout&)> damage;
    // Bytes Open must cut from the tail.
    std::function<std::uint64_t(const TempDir&, const Layout&)> cut;
    // Indexes of the entries that can no longer be read. Each other entry has to come back, in
    // order.
    std::function<std::set<std::size_t>(const Layout&)> lost;
  };
  const auto none = [](const TempDir&, const Layout&) -> std::uint64_t { return 0; };
  const auto last_segment_size = [](const TempDir& d, const Layout& l) -> std::uint64_t {
    return fs::file_size(SegPath(d, l.last_segment()));
  };
  // A small entry in the middle of segment s.
  const auto middle_of = [](const Layout& l, std::uint64_t s) {
    const auto in = l.InSegment(s);
    auto it = in.begin();
    // In the last segment the middle one is entry 55, a long one, so the search moves on to entry
    // 56. Long entries are passed over because the cases need a single record with others around
    // it.
    std::advance(it, in.size() / 2);
    while (l.entries[*it].size() >= 30000) ++it;
    return *it;
  };
  const Case cases[] = {
      {"torn header of the last entry",
       [](const TempDir& d, const Layout& l) {
         // The file ends 3 bytes into a header of 7, so not even the length can be read.
         fs::resize_file(SegPath(d, l.last_segment()), l.header(l.entries.size() - 1) + 3);
       },
       [](const TempDir&, const Layout& l) -> std::uint64_t {
         // Measured from the entry's start and not from its header: the cut goes back to the end
         // of the entry before, and a block trailer between the two would go with it. Here entry
         // 59 starts at 56260 and 3 bytes are cut.
         return l.header(l.entries.size() - 1) + 3 - l.start.back().offset;
       },
       [](const Layout& l) { return std::set<std::size_t>{l.entries.size() - 1}; }},
      {"last entry torn in its second fragment",
       [](const TempDir& d, const Layout& l) {
         // 33000 is more than a block, so the tear lies beyond the entry's first record, which
         // stays intact. The reader must not deliver that first part by itself.
         fs::resize_file(SegPath(d, l.last_segment()), l.header(l.entries.size() - 1) + 33000);
       },
       [](const TempDir&, const Layout& l) -> std::uint64_t {
         return l.header(l.entries.size() - 1) + 33000 - l.start.back().offset;
       },
       [](const Layout& l) { return std::set<std::size_t>{l.entries.size() - 1}; }},
      {"zeroed tail",
       [](const TempDir& d, const Layout& l) {
         // The header and 3 payload bytes survive. The length still looks right, and only the
         // checksum shows that the rest was never written.
         const auto at = l.header(l.entries.size() - 1) + 10;
         Overwrite(SegPath(d, l.last_segment()), at, std::string(l.end.back().offset - at, '\0'));
       },
       [](const TempDir&, const Layout& l) -> std::uint64_t {
         return l.end.back().offset - l.start.back().offset;
       },
       [](const Layout& l) { return std::set<std::size_t>{l.entries.size() - 1}; }},
      {"garbage after the last entry",
       [](const TempDir& d, const Layout& l) {
         // Written right after the last entry, so the file grows by 5000 bytes and no entry is
         // touched.
         Overwrite(SegPath(d, l.last_segment()), l.end.back().offset, Garbage(5000));
       },
       [](const TempDir&, const Layout&) -> std::uint64_t { return 5000; },
       [](const Layout&) { return std::set<std::size_t>{}; }},
      {"flipped payload byte mid segment",
       [&](const TempDir& d, const Layout& l) {
         const std::size_t i = middle_of(l, 2);
         // Inverting the byte makes certain that it changes, whatever it was.
         Overwrite(SegPath(d, 2), l.header(i) + fmt::kHeaderSize + 20,
                   std::string(1, static_cast<char>(~l.entries[i][20])));
       },
       none, [&](const Layout& l) { return std::set<std::size_t>{middle_of(l, 2)}; }},
      {"flipped checksum byte mid last segment",
       [&](const TempDir& d, const Layout& l) {
         const std::size_t i = middle_of(l, l.last_segment());
         // Byte 1 of the header belongs to the stored checksum, so the payload is whole but cannot
         // be vouched for. Intact entries follow, so Open must leave this damage even though it is
         // in the newest segment.
         Overwrite(SegPath(d, l.last_segment()), l.header(i) + 1,
                   std::string(1, static_cast<char>(
                                      ~ReadByte(SegPath(d, l.last_segment()), l.header(i) + 1))));
       },
       none,
       [&](const Layout& l) { return std::set<std::size_t>{middle_of(l, l.last_segment())}; }},
      {"flipped byte in the middle fragment of a long entry",
       [](const TempDir& d, const Layout& l) {
         const std::string p = SegPath(d, l.start[15].segment);
         // 33000 bytes on, the flipped byte is in a later block than the entry's first record. One
         // bad record costs the whole entry, and the good records of it must not be joined to
         // anything else.
         Overwrite(p, l.header(15) + 33000,
                   std::string(1, static_cast<char>(~ReadByte(p, l.header(15) + 33000))));
       },
       none, [](const Layout&) { return std::set<std::size_t>{15}; }},
      {"impossible length: the next intact record is found in the block",
       [&](const TempDir& d, const Layout& l) {
         const std::size_t i = middle_of(l, 2);
         // Bytes 4 and 5 hold the length. 0xffff is 65535, more than the 32761 bytes a block can
         // hold after a header, so the length cannot lead to the next record.
         Overwrite(SegPath(d, 2), l.header(i) + 4, "\xff\xff");
       },
       none, [&](const Layout& l) { return std::set<std::size_t>{middle_of(l, 2)}; }},
      {"plausible but wrong length",
       [&](const TempDir& d, const Layout& l) {
         const std::size_t i = middle_of(l, 2);
         // Only the low byte of the length changes. Entry 26 has 1262 bytes, 0x04ee, which becomes
         // 0x0405 or 1029: it fits the block but points into the entry's own payload, so trusting
         // it would lose the place.
         Overwrite(SegPath(d, 2), l.header(i) + 4, "\x05");
       },
       none, [&](const Layout& l) { return std::set<std::size_t>{middle_of(l, 2)}; }},
      {"whole last segment garbage",
       [&](const TempDir& d, const Layout& l) {
         const std::string p = SegPath(d, l.last_segment());
         // With no intact entry in the newest segment, Open cuts it to nothing.
         Overwrite(p, 0, Garbage(fs::file_size(p)));
       },
       last_segment_size, [](const Layout& l) { return l.InSegment(l.last_segment()); }},
      {"whole middle segment garbage",
       [](const TempDir& d, const Layout&) {
         // Open looks for a torn tail in the newest segment alone, so the garbage stays for the
         // reader to step over, all of it.
         Overwrite(SegPath(d, 2), 0, Garbage(fs::file_size(SegPath(d, 2))));
       },
       none, [](const Layout& l) { return l.InSegment(2); }},
      {"middle segment missing", [](const TempDir& d, const Layout&) { fs::remove(SegPath(d, 2)); },
       none, [](const Layout& l) { return l.InSegment(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Layout layout = BuildLayout(dir);
    c.damage(dir, layout);
    // Worked out after the damage and before Open, while the files have the sizes that Open will
    // see.
    const std::uint64_t want_cut = c.cut(dir, layout);
    const std::set<std::size_t> lost = c.lost(layout);
    ASSERT_FALSE(lost.empty() && want_cut == 0) << "the case damages nothing";

    LogRecovery rec;
    auto log = MustOpen(dir.path(), kDamageSegment, &rec);
    ASSERT_TRUE(log);
    EXPECT_EQ(rec.cut_bytes, want_cut);
    if (want_cut > 0) {
      EXPECT_NE(rec.what.find(fmt::SegmentName(layout.last_segment())), std::string::npos)
          << rec.what;
    } else {
      EXPECT_EQ(rec.what, "");
    }

    std::vector<std::string> want;
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
      if (!lost.contains(i)) want.push_back(layout.entries[i]);
    }
    const ReadBack got = ReadAll(dir.path(), {0, 0}, log->end());
    ASSERT_EQ(got.entries.size(), want.size());
    EXPECT_TRUE(got.entries == want);
    // What Open cut is gone; what the reader skipped is counted and named.
    if (want_cut > 0) {
      // After a cut the reader finds no trace of the damage. Damage that was left must be counted
      // and must name a segment file.
      EXPECT_EQ(got.corrupt_bytes + got.missing_segments, 0u) << got.corrupt_what;
    } else {
      EXPECT_GT(got.corrupt_bytes + got.missing_segments, 0u);
      EXPECT_NE(got.corrupt_what.find(".seg"), std::string::npos) << got.corrupt_what;
    }

    // Appends after the damage read back whole.
    const LogPosition end = log->end();
    // Longer than a block, so the new segment is checked with a split entry as well.
    const std::string big = MakeEntry(50000, 1000);
    const std::string_view after[] = {"after", big};
    ASSERT_TRUE(log->Append(after));
    ASSERT_TRUE(log->Sync());
    const ReadBack tail = ReadAll(dir.path(), end, log->end());
    EXPECT_EQ(tail.entries, (std::vector<std::string>{"after", big}));
    EXPECT_EQ(tail.corrupt_bytes, 0u);
  }
}

TEST(SegmentLogTest, ReadStopsAtUntil) {
  // What lies past until is being written while the read runs: not one
  // byte of it may be taken, in until's own segment or an earlier one.
  TempDir dir;
  // Large enough to keep everything in one segment, so that until falls in the middle of a file
  // with written bytes after it.
  auto log = MustOpen(dir.path(), 1 << 20);
  ASSERT_TRUE(log);
  const std::string big = MakeEntry(40000, 1);
  const std::string_view first[] = {"a", big, "b"};
  ASSERT_TRUE(log->Append(first));
  const LogPosition until = log->end();
  const std::string_view second[] = {"c", big};
  ASSERT_TRUE(log->Append(second));
  auto r = ReadLog(dir.path(), {0, 0}, until, 100, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, (std::vector<std::string>{"a", big, "b"}));
  EXPECT_EQ(r->next_from, until);
  EXPECT_EQ(r->corrupt_bytes, 0u);
  // An until in the middle of an entry ends the read before that entry.
  r = ReadLog(dir.path(), until, {until.segment, until.offset + 8 + 100}, 100, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries, std::vector<std::string>{"c"});
}

TEST(SegmentLogTest, ReadStepsOverDamageToUntil) {
  // A reader whose range holds only damage must still move on, or a drain
  // would read the same bytes forever.
  TempDir dir;
  const std::string garbage = Garbage(70000);
  // No log has been opened yet: the reader works from the directory alone. 70000 bytes reach into
  // a third block, so the search for a record has to go on past two block ends.
  dir.Write(fmt::SegmentName(1), garbage);
  auto r = ReadLog(dir.path(), {1, 0}, {1, garbage.size()}, 10, 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->entries.empty());
  EXPECT_EQ(r->next_from, (LogPosition{1, garbage.size()}));
  EXPECT_EQ(r->corrupt_bytes, garbage.size());
  EXPECT_TRUE(r->corrupt_what.starts_with(dir.File(fmt::SegmentName(1)) + " at offset 0: "))
      << r->corrupt_what;

  LogRecovery rec;
  auto log = MustOpen(dir.path(), kDamageSegment, &rec);
  ASSERT_TRUE(log);
  EXPECT_EQ(rec.cut_bytes, garbage.size());
  // The path appears once: CutTornTail strips it from the scanner's description before putting
  // that in the brackets.
  EXPECT_TRUE(rec.what.starts_with(SegPath(dir, 1) +
                                   ": cut 70000 bytes after the last whole entry, at offset 0 "
                                   "(at offset 0: "))
      << rec.what;
  // The emptied segment keeps its file and its number, so the log goes on with number 2 and no
  // offset of segment 1 is used again.
  EXPECT_EQ(log->end(), (LogPosition{2, 0}));
  EXPECT_EQ(fs::file_size(SegPath(dir, 1)), 0u);
}

// A bad record whose length ends right where an intact one inside it ends:
// with the torn tail after it still there, a reader searches the bad
// record's bytes and finds the intact one; were the tail cut, the bad record
// would end where the data does and be skipped whole. Open must not cut
// what would take an entry from a reader.
TEST(SegmentLogTest, OpenCutsNoTailAReaderNeedsToFindAnEntry) {
  // The first record takes bytes 0 to 12 and the bad one 12 to 72. The intact record inside it
  // takes 59 to 72, so both end at 72, and the tail runs on to 102. Cutting at 72 would hide
  // "inside"; the second scan in CutTornTail, made over the first 72 bytes only, notices that and
  // the cut is not made.
  TempDir dir;
  std::string bytes;
  fmt::AppendRecord(bytes, fmt::kFullType, "first");
  std::string inner;
  fmt::AppendRecord(inner, fmt::kFullType, "inside");
  const std::string padding(40, 'p');
  const std::string payload = padding + inner;
  std::string bad;
  fmt::AppendRecord(bad, fmt::kFullType, payload);
  // Any change other than zero in an XOR alters the byte, so the checksum is certain to be wrong
  // while the length stays right.
  bad[0] = static_cast<char>(bad[0] ^ 0x5a);  // its checksum no longer agrees
  bytes += bad;
  const std::size_t entries_end = bytes.size();
  bytes += std::string(30, static_cast<char>(0xab));  // a torn tail
  dir.Write(fmt::SegmentName(1), bytes);

  const std::vector<std::string> want = {"first", "inside"};
  EXPECT_EQ(ReadAll(dir.path(), {1, 0}, {1, bytes.size()}).entries, want);
  LogRecovery rec;
  auto log = MustOpen(dir.path(), kDamageSegment, &rec);
  ASSERT_TRUE(log);
  EXPECT_EQ(ReadAll(dir.path(), {0, 0}, log->end()).entries, want);
  // Left for readers to skip as damage, not cut.
  EXPECT_EQ(rec.cut_bytes, 0u);
  EXPECT_EQ(fs::file_size(SegPath(dir, 1)), bytes.size());
  EXPECT_GT(bytes.size(), entries_end);
}

TEST(SegmentLogTest, OpenIgnoresForeignFilesAndNamesWhatFails) {
  TempDir dir;
  dir.Write("notes.txt", "x");
  // Three names that resemble a segment's: too short, not a number, and number zero. They must not
  // be listed, written to or removed.
  dir.Write("1.seg", "x");
  dir.Write("0000000000000000000x.seg", "x");
  dir.Write("00000000000000000000.seg", "x");
  fs::create_directory(dir.File("00000000000000000007.seg"));
  auto log = MustOpen(dir.path(), kDamageSegment);
  ASSERT_TRUE(log);
  // Number 7 is taken, if not by a segment: the log begins after its own
  // (here none), so that no gap opens that a reader would count as lost,
  // and steps over 7 when it gets there.
  EXPECT_EQ(log->end(), (LogPosition{1, 0}));
  EXPECT_TRUE(fs::exists(SegPath(dir, 1)));
  EXPECT_TRUE(fs::is_directory(SegPath(dir, 7)));
  const std::string_view e[] = {"one"};
  ASSERT_TRUE(log->Append(e));
  EXPECT_EQ(ReadAll(dir.path(), {0, 0}, log->end()).entries, std::vector<std::string>{"one"});
  EXPECT_EQ(dir.Read("notes.txt"), "x");
  // Number zero is no segment name, so its content is untouched, although it would sort before
  // segment 1.
  EXPECT_EQ(dir.Read("00000000000000000000.seg"), "x");

  LogRecovery rec;
  auto missing = SegmentLog::Open({.dir = dir.File("none")}, &rec);
  ASSERT_FALSE(missing);
  // The error has to name the directory itself, in both failures that Open does report.
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("none") + ": no such file or directory");
  auto not_dir = SegmentLog::Open({.dir = dir.File("notes.txt")}, &rec);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Text(), "open " + dir.File("notes.txt") + ": not a directory");
}

TEST(SegmentLogTest, DropBeforeRemovesWholeSegmentsOnly) {
  TempDir dir;
  auto log = MustOpen(dir.path(), 4096);
  ASSERT_TRUE(log);
  std::vector<std::string> want;
  // Each entry takes 507 bytes. Eight make 4056, still below 4096, so a ninth goes into the same
  // segment; the 40 entries therefore fill four segments and put four more in a fifth.
  for (std::size_t i = 0; i < 40; ++i) want.push_back(MakeEntry(500, i));
  const std::vector<std::string_view> views(want.begin(), want.end());
  ASSERT_TRUE(log->Append(views));
  ASSERT_TRUE(log->Sync());
  ASSERT_GE(log->end().segment, 4u);
  EXPECT_EQ(log->bytes(), DirBytes(dir));

  // The drain read into segment 3 and saved where it stopped.
  auto r = ReadLog(dir.path(), {0, 0}, log->end(), 100, 1 << 20);
  ASSERT_TRUE(r);
  std::size_t k = 0;
  while (r->next[k].segment < 3) ++k;
  const LogPosition saved = r->next[k];
  ASSERT_TRUE(log->DropBefore(saved));
  EXPECT_FALSE(fs::exists(SegPath(dir, 1)));
  EXPECT_FALSE(fs::exists(SegPath(dir, 2)));
  EXPECT_TRUE(fs::exists(SegPath(dir, 3)));
  EXPECT_EQ(log->bytes(), DirBytes(dir));

  const ReadBack rest = ReadAll(dir.path(), saved, log->end());
  EXPECT_EQ(rest.corrupt_bytes + rest.missing_segments, 0u);
  // next[k] is the position after entry k, so a drain that saved it goes on with entry k + 1.
  EXPECT_TRUE(rest.entries == std::vector<std::string>(want.begin() + k + 1, want.end()));
  // The first segment's start is now segment 3's.
  auto first = ReadLog(dir.path(), {0, 0}, log->end(), 1, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->next.size(), 1u);
  EXPECT_EQ(first->next[0].segment, 3u);

  // Everything delivered: the segment being appended to stays.
  ASSERT_TRUE(log->DropBefore({UINT64_MAX, 0}));
  EXPECT_TRUE(fs::exists(SegPath(dir, log->end().segment)));
  EXPECT_EQ(log->bytes(), log->end().offset);
  EXPECT_EQ(log->bytes(), DirBytes(dir));
  const std::string_view e[] = {"still appends"};
  ASSERT_TRUE(log->Append(e));
  log.reset();
  log = MustOpen(dir.path(), 4096);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->bytes(), DirBytes(dir));
}

// A batch that runs into the file size limit (a full disk behaves alike:
// some bytes written, then an error) in a forked child, where the limit
// cannot touch the test runner.
struct FsizeCase {
  const char* name;
  std::uint64_t segment_bytes;
  // Limit on the size of any one file, in bytes. It must lie above what the first batch writes and
  // below what the second one needs in a single segment.
  rlim_t limit;
  std::vector<std::size_t> batch;
  bool rolls;  // the batch fails in a segment it created
};

// Runs in the child, where a gtest failure would not reach the parent. So it prints the reason and
// returns 1, or returns 0 when all checks hold. SIGXFSZ is ignored because by default it would end
// the process; with it ignored the write fails with EFBIG.
int FsizeChild(const FsizeCase& c, const std::string& dir) {
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  };
  ::signal(SIGXFSZ, SIG_IGN);
  auto log = SegmentLog::Open({.dir = dir, .segment_bytes = c.segment_bytes}, nullptr);
  if (!log) return fail(log.error().Text());
  std::vector<std::string> want;
  std::vector<std::string> first;
  for (std::size_t i = 0; i < 10; ++i) first.push_back(MakeEntry(1000, i));
  if (!(*log)->Append(std::vector<std::string_view>(first.begin(), first.end())) ||
      !(*log)->Sync()) {
    return fail("first batch");
  }
  want = first;
  // The end that the last Sync covered, 10 records of 1007 bytes or 10070. The failed batch must
  // leave the segment at exactly this size.
  const LogPosition before = (*log)->end();

  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  // Only the soft limit is lowered. The hard one stays, so that an unprivileged process can raise
  // the limit again below.
  const rlimit small{c.limit, lim.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::vector<std::string> batch;
  for (const std::size_t n : c.batch) batch.push_back(MakeEntry(n, 100 + batch.size()));
  auto r = (*log)->Append(std::vector<std::string_view>(batch.begin(), batch.end()));
  if (r) return fail("the batch past the limit was taken");
  // A caller tells a full disk from a broken one by this number, so it has to survive the
  // cut-back.
  if (r.error().Errno() != EFBIG) return fail("errno not kept: " + r.error().Text());
  if (r.error().Text().find(".seg: ") == std::string::npos) return fail(r.error().Text());
  // Sealed: what follows goes to a new segment.
  if ((*log)->end() != LogPosition{before.segment + 1, 0}) return fail("not sealed");
  if (c.rolls && fs::exists(dir + "/" + fmt::SegmentName(before.segment + 1))) {
    return fail("the segment the failed batch created is still there");
  }
  if (fs::file_size(dir + "/" + fmt::SegmentName(before.segment)) != before.offset) {
    return fail("not cut back");
  }
  ::setrlimit(RLIMIT_FSIZE, &lim);

  std::vector<std::string> later;
  for (std::size_t i = 0; i < 3; ++i) later.push_back(MakeEntry(20000, 200 + i));
  if (!(*log)->Append(std::vector<std::string_view>(later.begin(), later.end())) ||
      !(*log)->Sync()) {
    return fail("append after the failure");
  }
  want.insert(want.end(), later.begin(), later.end());
  const LogPosition end = (*log)->end();
  // The arrow goes through the Result to the unique_ptr inside, so this closes the log; the Result
  // itself stays.
  log->reset();

  LogRecovery rec;
  auto again = SegmentLog::Open({.dir = dir, .segment_bytes = c.segment_bytes}, &rec);
  if (!again) return fail(again.error().Text());
  // A cut here would mean that the failed batch had left bytes behind in the files.
  if (rec.cut_bytes != 0 || (*again)->end() != LogPosition{end.segment + 1, 0}) {
    return fail("reopening cut: " + rec.what);
  }
  auto got = ReadLog(dir, {0, 0}, end, 1000, 1 << 30);
  if (!got) return fail(got.error().Text());
  if (got->entries != want) return fail("read back differs");
  if (got->corrupt_bytes != 0) return fail("corrupt: " + got->corrupt_what);
  return 0;
}

// gtest runs suites whose names end in DeathTest before the others, so the fork happens before the
// test below starts a thread.
TEST(SegmentLogDeathTest, FailedAppendIsCutBackAndLaterAppendsReadBack) {
  const FsizeCase cases[] = {
      {"fails within the segment", 1 << 20, 30000, std::vector<std::size_t>(30, 1000), false},
      {"fails in a segment the batch began", 16 * 1024, 20000,
       [] {
         // The 8000-byte entry brings segment 1 to 18077, past the 16384 at which the next entry
         // begins a new segment and still under the limit. In segment 2 the small entries take
         // 14098, and the 9000-byte one would make that 23105, over the limit of 20000.
         std::vector<std::size_t> b{8000};
         b.insert(b.end(), 14, 1000);
         b.push_back(9000);
         return b;
       }(),
       true},
  };
  for (const FsizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // _exit leaves without the exit handlers and static destructors that the child inherited. The
    // empty pattern accepts any output on stderr.
    EXPECT_EXIT(::_exit(FsizeChild(c, dir.path())), ::testing::ExitedWithCode(0), "");
  }
}

TEST(SegmentLogTest, ReaderKeepsUpWithAppends) {
  TempDir dir;
  auto log = MustOpen(dir.path(), 64 * 1024);
  ASSERT_TRUE(log);
  constexpr std::size_t kEntries = 3000;
  std::mutex mu;
  LogPosition end = log->end();
  std::atomic<bool> failed = false;
  std::thread writer([&] {
    // Ten entries to a batch, some 4.5 MB in all, so the log rolls over many times while the
    // reader follows.
    for (std::size_t i = 0; i < kEntries; i += 10) {
      std::vector<std::string> batch;
      for (std::size_t j = i; j < i + 10; ++j) batch.push_back(MakeEntry(j % 3000, j));
      std::lock_guard lock(mu);
      if (!log->Append(std::vector<std::string_view>(batch.begin(), batch.end()))) {
        failed = true;
        return;
      }
      // Published under the mutex after the whole batch is written, so the reader is not sent to
      // bytes still on their way. No Sync is needed here, because no write is made to fail and
      // therefore nothing is cut back.
      end = log->end();
    }
  });
  std::size_t read = 0;
  LogPosition from{0, 0};
  // Keeps a reader that makes no progress from running forever; the count at the end then fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read < kEntries && !failed && std::chrono::steady_clock::now() < deadline) {
    LogPosition until;
    {
      std::lock_guard lock(mu);
      until = end;
    }
    // Called without the mutex, so it overlaps the writer's next Append. Holding the lock here
    // would leave nothing to test.
    auto r = ReadLog(dir.path(), from, until, 50, 1 << 20);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->corrupt_bytes, 0u) << r->corrupt_what;
    for (const std::string& e : r->entries) {
      ASSERT_EQ(e, MakeEntry(read % 3000, read)) << "entry " << read;
      ++read;
    }
    from = r->next_from;
  }
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(read, kEntries);
}

// A log on a disk that misbehaves through a FaultEnv, and what a caller
// answered for each batch: held (appended and synced: a 200) or refused.
class FaultLog {
 public:
  explicit FaultLog(std::uint64_t segment_bytes) : segment_bytes_(segment_bytes) { Reopen(); }

  // Appends n entries and syncs them, as the spool does for one request.
  base::Result<void> Hold(std::size_t n, std::size_t size = 300) {
    std::vector<std::string> batch;
    // count_ goes on after refused batches too, so a refused entry cannot be mistaken for a held
    // one when the log is read back.
    for (std::size_t i = 0; i < n; ++i) batch.push_back(MakeEntry(size + i % 50, count_++));
    auto r = log->Append(std::vector<std::string_view>(batch.begin(), batch.end()));
    if (r) r = log->Sync();
    // The batch counts as a whole: when Append succeeds and Sync fails, the cut-back takes its
    // entries out again, so none of them may be read later.
    auto& to = r ? held : refused;
    to.insert(to.end(), batch.begin(), batch.end());
    return r;
  }
  // A restart: SIGKILL keeps what the page cache holds.
  void Reopen() {
    // The old log is closed before the new one opens. Faults already added to env stay in force,
    // so a test can make Open itself meet them.
    log.reset();
    auto opened =
        SegmentLog::Open({.dir = dir.path(), .segment_bytes = segment_bytes_, .env = &env}, &rec);
    ASSERT_TRUE(opened) << opened.error().Text();
    log = std::move(*opened);
  }
  ReadBack Read(LogPosition from = {0, 0}) {
    return ReadAll(dir.path(), from, log->end(), 7, 50000, env);
  }
  // Each held entry's start and end, from a read while the disk behaves.
  std::vector<std::pair<LogPosition, LogPosition>> Spans() {
    // Goes through the default Env, so faults on env neither disturb this read nor are used up by
    // it. With no limits on entries or bytes, one call returns the whole log.
    auto r = ReadLog(dir.path(), {0, 0}, log->end(), SIZE_MAX, SIZE_MAX);
    EXPECT_TRUE(r && r->entries == held);
    std::vector<std::pair<LogPosition, LogPosition>> out;
    for (const LogPosition& end : r->next) {
      // An entry starts where the one before it ended, or at offset 0 when it is the first of its
      // segment.
      const bool same = !out.empty() && out.back().second.segment == end.segment;
      out.push_back({same ? out.back().second : LogPosition{end.segment, 0}, end});
    }
    return out;
  }
  // held, less the entries that overlap [from, to) of segment s.
  std::vector<std::string> HeldOutside(std::uint64_t s, std::uint64_t from, std::uint64_t to) {
    const auto spans = Spans();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto& [b, e] = spans[i];
      // Both ranges are half-open, so an entry that ends exactly at from, or starts exactly at to,
      // is kept.
      if (b.segment != s || b.offset >= to || e.offset <= from) out.push_back(held[i]);
    }
    return out;
  }
  std::string Path(std::uint64_t s) const { return dir.File(fmt::SegmentName(s)); }

  TempDir dir;
  // Declared before log, and so destroyed after it: the log keeps a reference to this env.
  testing::FaultEnv env;
  std::unique_ptr<SegmentLog> log;
  LogRecovery rec;
  std::vector<std::string> held, refused;

 private:
  std::uint64_t segment_bytes_;
  std::size_t count_ = 0;
};

// How many bytes of [from, to) of segment s the entries overlapping it and
// the stretch itself span: what a reader must skip there, no more.
std::uint64_t Spanning(const std::vector<std::pair<LogPosition, LogPosition>>& spans,
                       std::uint64_t s, std::uint64_t from, std::uint64_t to) {
  // Widened by the entries that straddle the edges. In the case of one unreadable block, [32768,
  // 65536) touches held entries 98 to 197, which run from 32439 to 65603, so 33164 bytes are
  // expected.
  std::uint64_t lo = from, hi = to;
  for (const auto& [b, e] : spans) {
    if (b.segment != s || b.offset >= to || e.offset <= from) continue;
    lo = std::min(lo, b.offset);
    hi = std::max(hi, e.offset);
  }
  return hi - lo;
}

using testing::Fault;
using ::testing::HasSubstr;
using testing::Op;

TEST(SegmentLogTest, WhatAReaderGetsBackFromADiskThatMisbehaves) {
  struct Case {
    const char* name;
    std::uint64_t segment_bytes;
    std::function<void(FaultLog&)> run;
  };
  constexpr std::uint64_t kBlock = fmt::kBlockSize;
  const Case cases[] = {
      {"a failed fdatasync is cut back, and what follows lands in a new segment", 1 << 20,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(5));
         const LogPosition drained = f.log->end();  // a drain saved this
         // Strikes a single fdatasync, so the one that CutBack makes after its truncation
         // succeeds.
         f.env.Add({.op = Op::kFdatasync, .path = ".seg"});
         const auto failed = f.Hold(1);
         ASSERT_FALSE(failed);
         EXPECT_EQ(failed.error().Errno(), EIO);
         ASSERT_TRUE(f.Hold(5));
         // The write-back the failed sync lost shows up as zeros after a
         // crash, where the refused entry was.
         Overwrite(f.Path(drained.segment), drained.offset, std::string(400, '\0'));
         f.Reopen();
         ASSERT_TRUE(f.Hold(3));
         EXPECT_EQ(f.Read().entries, f.held);
         // Nothing held after the drained position went below it.
         const ReadBack after = f.Read(drained);
         EXPECT_EQ(after.entries, std::vector<std::string>(f.held.begin() + 5, f.held.end()));
         // The zeros were written past the end of the truncated segment 1. By the restart segment
         // 2 is the newest, so Open does not cut them and the reader counts all 400.
         EXPECT_EQ(after.corrupt_bytes, 400u) << after.corrupt_what;
       }},
      {"a failed cut-back refuses appends until one succeeds", 1 << 20,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(5));
         const LogPosition synced = f.log->end();
         f.env.Add({.op = Op::kFdatasync});
         // With nth = 0 the fault stays until Clear(), so each retry of the cut-back fails as
         // well.
         f.env.Add({.op = Op::kFtruncate, .nth = 0});
         ASSERT_FALSE(f.Hold(1));
         // A drain reading meanwhile stops where the last sync ended.
         EXPECT_EQ(f.log->end(), synced);
         EXPECT_EQ(f.Read().entries, f.held);
         // Append tries the owed cut-back first and writes nothing when that fails, which is why
         // the error speaks of the cut and not of a write.
         const auto refused = f.Hold(1);
         ASSERT_FALSE(refused);
         EXPECT_THAT(refused.error().Text(), HasSubstr("cut back"));
         EXPECT_EQ(refused.error().Errno(), EIO);
         f.env.Clear();
         ASSERT_TRUE(f.Hold(3));
         EXPECT_EQ(f.Read().entries, f.held);
       }},
      {"a failed cut-back, then a restart: later entries never follow the unsynced bytes", 1 << 20,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(5));
         const LogPosition drained = f.log->end();
         f.env.Add({.op = Op::kFdatasync});
         f.env.Add({.op = Op::kFtruncate, .nth = 0});
         ASSERT_FALSE(f.Hold(1));
         // Zeros over the head of the refused record, which the failed cut-back left in the file.
         // This segment is still the newest at the restart, so Open cuts it there, back to the
         // drained position.
         Overwrite(f.Path(drained.segment), drained.offset, std::string(100, '\0'));
         f.env.Clear();
         f.Reopen();
         ASSERT_TRUE(f.Hold(5));
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(f.Read(drained).entries,
                   std::vector<std::string>(f.held.begin() + 5, f.held.end()));
       }},
      {"a short pwrite is written whole", 1 << 20,
       [](FaultLog& f) {
         // An error of 0 with a short count is a write that succeeds in part. The rest has to
         // follow at the right offset, or the record would be torn.
         f.env.Add({.op = Op::kPwrite, .err = 0, .short_count = true});
         ASSERT_TRUE(f.Hold(20));
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(got.corrupt_bytes, 0u);
       }},
      {"a short pwrite, then a full disk: the torn batch is cut back", 1 << 20,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(5));
         f.env.Add({.op = Op::kPwrite, .err = 0, .short_count = true});
         // Counted from the calls the first fault lets pass: the second write.
         f.env.Add({.op = Op::kPwrite, .err = ENOSPC});
         const auto failed = f.Hold(20);
         ASSERT_FALSE(failed);
         EXPECT_EQ(failed.error().Errno(), ENOSPC);
         ASSERT_TRUE(f.Hold(2));
         f.Reopen();
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(got.corrupt_bytes, 0u) << got.corrupt_what;
       }},
      {"EIO on pread that a retry gets past costs nothing", 64 * 1024,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(300));
         // The second fault sees only the calls the first let pass: the
         // first two reads fail, the third try succeeds.
         f.env.Add({.op = Op::kPread, .path = ".seg"});
         f.env.Add({.op = Op::kPread, .path = ".seg"});
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(got.unreadable_bytes, 0u);
       }},
      {"EIO on pread of one block for good costs that block, and the segment is kept", 96 * 1024,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(400));
         const auto spans = f.Spans();
         const std::vector<std::string> want = f.HeldOutside(1, kBlock, 2 * kBlock);
         f.env.Add({.op = Op::kPread,
                    .nth = 0,
                    .path = fmt::SegmentName(1),
                    .offset_from = kBlock,
                    .offset_to = 2 * kBlock});
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, want);
         EXPECT_EQ(got.unreadable_bytes, Spanning(spans, 1, kBlock, 2 * kBlock));
         EXPECT_EQ(got.unreadable_segments, std::set<std::uint64_t>{1});
         EXPECT_THAT(got.unreadable_what,
                     HasSubstr(f.Path(1) + " at offset " + std::to_string(kBlock) +
                               ": read: input/output error"));
         EXPECT_EQ(got.corrupt_bytes, 0u) << got.corrupt_what;
         f.log->MarkUnreadable(1);
         // Segment 2 is the newest and stays, although it lies before this position. Segment 1
         // goes, and because it was marked it is renamed and not removed.
         ASSERT_TRUE(f.log->DropBefore({3, 0}));
         EXPECT_TRUE(fs::exists(f.Path(1) + ".unreadable"));
         EXPECT_FALSE(fs::exists(f.Path(1)));
       }},
      {"the newest segment unreadable at Open: Open succeeds, appends go on", 64 * 1024,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(300));
         const std::uint64_t newest = f.log->end().segment;
         const std::uint64_t size = fs::file_size(f.Path(newest));
         const std::vector<std::string> want = f.HeldOutside(newest, 0, size);
         f.env.Add({.op = Op::kPread, .nth = 0, .path = fmt::SegmentName(newest)});
         f.Reopen();
         // Open cannot tell what lies in a segment that it cannot read, so it has to leave the
         // whole of it.
         EXPECT_EQ(f.rec.cut_bytes, 0u);
         ASSERT_TRUE(f.Hold(2));
         const ReadBack got = f.Read();
         std::vector<std::string> all = want;
         all.insert(all.end(), f.held.end() - 2, f.held.end());
         EXPECT_EQ(got.entries, all);
         EXPECT_EQ(got.unreadable_bytes, size);
         EXPECT_EQ(got.unreadable_segments, std::set<std::uint64_t>{newest});
       }},
      {"a segment that cannot even be opened is skipped whole", 64 * 1024,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(500));
         // Segment 2 then has a neighbour on each side, and the reader must go on to the one after
         // it.
         ASSERT_GE(f.log->end().segment, 3u);
         const std::vector<std::string> want = f.HeldOutside(2, 0, UINT64_MAX);
         f.env.Add({.op = Op::kOpen, .nth = 0, .path = fmt::SegmentName(2)});
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, want);
         EXPECT_EQ(got.unreadable_bytes, fs::file_size(f.Path(2)));
         // The file is still listed, so its loss is reported as unreadable bytes and not as a gap
         // in the numbers.
         EXPECT_EQ(got.missing_segments, 0u);
         EXPECT_THAT(got.unreadable_what, HasSubstr(f.Path(2) + " at offset 0: open: "));
       }},
      {"a zeroed page mid-block in the newest segment costs only what it overlaps", 1 << 20,
       [](FaultLog& f) {
         for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.Hold(10, 100));
         const auto spans = f.Spans();
         const std::vector<std::string> want = f.HeldOutside(1, 4096, 8192);
         // The rest of the 32 KiB block (some 260 entries) is not lost.
         ASSERT_GT(want.size(), 350u);
         // The zeros hit entries 36 to 73, which reach from offset 4002 to 8239. These 38 are lost
         // and 362 remain. Intact entries follow, so the restart must not cut anything.
         Overwrite(f.Path(1), 4096, std::string(4096, '\0'));
         f.Reopen();
         EXPECT_EQ(f.rec.cut_bytes, 0u);
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, want);
         EXPECT_EQ(got.corrupt_bytes, Spanning(spans, 1, 4096, 8192));
         EXPECT_THAT(got.corrupt_what, HasSubstr(fmt::SegmentName(1) + " at offset "));
       }},
      {"a directory takes the next segment's number", 4096,
       [](FaultLog& f) {
         // Made before the first roll-over, so StartNext finds number 2 taken and goes on to 3.
         // The reader must not count the skipped number as a lost segment.
         fs::create_directory(f.Path(2));
         for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.Hold(5));
         EXPECT_GT(f.log->end().segment, 3u);
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(got.missing_segments + got.corrupt_bytes, 0u);
         EXPECT_TRUE(fs::is_directory(f.Path(2)));
       }},
      {"a FIFO takes the next segment's number, and one in the log at a restart", 4096,
       [](FaultLog& f) {
         ASSERT_EQ(::mkfifo(f.Path(2).c_str(), 0600), 0);
         for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.Hold(5));
         ASSERT_EQ(::mkfifo(f.Path(f.log->end().segment + 1).c_str(), 0600), 0);
         f.Reopen();  // neither reading nor opening waits for a writer
         ASSERT_TRUE(f.Hold(5));
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(got.missing_segments + got.corrupt_bytes, 0u);
       }},
      {"a symlink takes the next segment's number and is not followed", 4096,
       [](FaultLog& f) {
         const std::string target = f.dir.Write("target", "not a segment");
         fs::create_symlink(target, f.Path(2));
         for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.Hold(5));
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(got.missing_segments + got.corrupt_bytes, 0u);
         // Creating the segment must fail on the link itself; following it would write log data
         // into this file.
         EXPECT_EQ(f.dir.Read("target"), "not a segment");
       }},
      {"a stray high-numbered segment: no missing segments reported", 4096,
       [](FaultLog& f) {
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.Hold(5));
         // Leaves five unused numbers between the log's last segment and the stray one. After the
         // restart the log continues above the stray, and the five must not be reported as lost.
         const std::uint64_t stray = f.log->end().segment + 6;
         f.dir.Write(fmt::SegmentName(stray), "");
         f.Reopen();
         ASSERT_TRUE(f.Hold(5));
         EXPECT_GT(f.log->end().segment, stray);
         const ReadBack got = f.Read();
         EXPECT_EQ(got.entries, f.held);
         EXPECT_EQ(got.missing_segments, 0u) << got.corrupt_what;
       }},
      {"a read-only file system: Open succeeds, appends fail with EROFS", 1 << 20,
       [](FaultLog& f) {
         ASSERT_TRUE(f.Hold(5));
         for (const Op op : {Op::kOpen, Op::kPwrite, Op::kFtruncate, Op::kUnlink, Op::kRename}) {
           f.env.Add({.op = op,
                      .nth = 0,
                      .err = EROFS,
                      .open_flags = op == Op::kOpen ? O_WRONLY | O_RDWR | O_CREAT : 0});
         }
         f.Reopen();
         const auto failed = f.Hold(1);
         ASSERT_FALSE(failed);
         // This comes from creating the segment, which Open tried and gave up on without failing.
         // Nothing has been written, so no cut-back is owed and the log recovers as soon as the
         // fault is gone.
         EXPECT_EQ(failed.error().Errno(), EROFS);
         EXPECT_EQ(f.Read().entries, f.held);
         f.env.Clear();
         ASSERT_TRUE(f.Hold(1));
         EXPECT_EQ(f.Read().entries, f.held);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory, log and set of faults for each case. An ASSERT within a case leaves only
    // its own function, so the cases after it still run.
    FaultLog f(c.segment_bytes);
    ASSERT_TRUE(f.log);
    c.run(f);
  }
}

}  // namespace
}  // namespace harrowlark::receiver
