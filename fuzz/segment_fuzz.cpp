// Any bytes as the spool's segment files (the first byte chooses whether
// they are split into two segments): reading them never fails nor stalls;
// opening the log cuts only what follows the last intact entry, so a read
// after it finds the very entries a read before it found; and entries
// appended after that (in a new segment) read back whole.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/store/segment_format.h"
#include "receiver/store/segment_log.h"
#include "receiver/store/spool.h"

namespace {

namespace fs = std::filesystem;
namespace hr = harrowlark::receiver;

// Never freed, so that the clean-up at exit can still name it.
const std::string& Dir() {
  static const std::string* const dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "segment-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Dir(), ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

void WriteSegment(std::uint64_t n, std::string_view bytes) {
  std::ofstream(Dir() + "/" + hr::segment_format::SegmentName(n), std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::size_t kAll = std::size_t{1} << 30;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const auto& e : fs::directory_iterator(Dir())) fs::remove(e.path());
  std::uint64_t last = 1;
  std::string_view tail = in;
  if (data[0] % 2 == 1 && !in.empty()) {
    const std::size_t split = (std::size_t{data[0]} * 257) % in.size();
    WriteSegment(1, in.substr(0, split));
    tail = in.substr(split);
    last = 2;
  }
  WriteSegment(last, tail);

  const hr::LogPosition file_end{last, tail.size()};
  const auto before = hr::ReadLog(Dir(), {0, 0}, file_end, kAll, kAll);
  if (!before || before->next_from != file_end || before->corrupt_bytes > in.size()) std::abort();
  // Whatever an entry holds, the spool reads it as one it wrote or refuses
  // it; one it reads encodes back to the very bytes.
  for (const std::string& entry : before->entries) {
    const auto decoded = hr::DecodeEntry(entry);
    if (!decoded) continue;
    const harrowlark::payload::Record* record = &decoded->record;
    std::vector<std::string> again;
    switch (decoded->kind) {
      case hr::SpoolEntry::Kind::kRecord:
        hr::EncodeEntries({.records = std::span(&record, 1)}, decoded->held_at, again);
        break;
      case hr::SpoolEntry::Kind::kExpected:
        hr::EncodeEntries({.expected = std::span(&decoded->expected, 1)}, decoded->held_at, again);
        break;
      case hr::SpoolEntry::Kind::kRefused:
        hr::EncodeEntries({.refused = std::span(&decoded->refused, 1)}, decoded->held_at, again);
        break;
      case hr::SpoolEntry::Kind::kInfo:
        hr::EncodeEntries({.info = std::span(&decoded->info, 1)}, decoded->held_at, again);
        break;
    }
    if (again.size() != 1 || again[0] != entry) std::abort();
  }

  hr::LogRecovery rec;
  auto log = hr::SegmentLog::Open({.dir = Dir(), .segment_bytes = 1 << 20}, &rec);
  if (!log) std::abort();
  // Appends go to a new segment; the old one keeps what it had up to the cut.
  const hr::LogPosition end = (*log)->end();
  if (end.segment != last + 1 || end.offset != 0) std::abort();
  const std::uint64_t kept = fs::file_size(Dir() + "/" + hr::segment_format::SegmentName(last));
  if (rec.cut_bytes != tail.size() - kept) std::abort();
  if ((rec.cut_bytes == 0) != rec.what.empty()) std::abort();

  const auto after = hr::ReadLog(Dir(), {0, 0}, end, kAll, kAll);
  if (!after || after->entries != before->entries) std::abort();
  if (after->corrupt_bytes > before->corrupt_bytes) std::abort();

  const std::string long_entry(40000, 'x');
  const std::string_view more[] = {"", long_entry, "fuzz"};
  if (!(*log)->Append(more)) std::abort();
  const auto added = hr::ReadLog(Dir(), end, (*log)->end(), kAll, kAll);
  if (!added || added->corrupt_bytes != 0 || added->entries.size() != 3 ||
      added->entries[1] != long_entry || added->entries[2] != "fuzz") {
    std::abort();
  }
  return 0;
}
