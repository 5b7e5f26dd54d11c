#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "internal/base/utf8.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "internal/hostmetrics/proc_file.h"
#include "internal/hostmetrics/text.h"

namespace harrowlark::hostmetrics {
namespace {

// Fields that are not part of the percentage but whose values must still be
// numbers: a malformed one means the file is not what we think it is. Sorted,
// for a binary search: every line of the file is looked up here.
constexpr std::array<std::string_view, 34> kCheckedFields = {
    "Active",         "Active(anon)",   "Active(file)",    "AnonHugePages", "CommitLimit",
    "Committed_AS",   "Dirty",          "HighFree",        "HighTotal",     "HugePages_Free",
    "HugePages_Rsvd", "HugePages_Surp", "HugePages_Total", "Hugepagesize",  "Inactive",
    "Inactive(anon)", "Inactive(file)", "LowFree",         "LowTotal",      "Mapped",
    "MemAvailable",   "PageTables",     "SUnreclaim",      "Shmem",         "Slab",
    "SwapCached",     "SwapFree",       "SwapTotal",       "Unevictable",   "VmallocChunk",
    "VmallocTotal",   "VmallocUsed",    "Writeback",       "WritebackTmp"};
static_assert(std::is_sorted(kCheckedFields.begin(), kCheckedFields.end()));

// value with every " kB" taken out. The usual single unit at the end is cut
// off in place; anything else is put together in buf.
std::string_view StripKB(std::string_view value, std::string& buf) {
  std::size_t at = value.find(" kB");
  if (at == std::string_view::npos) return value;
  if (at + 3 == value.size()) return value.substr(0, at);
  buf.clear();
  for (; at != std::string_view::npos; at = value.find(" kB")) {
    buf.append(value.substr(0, at));
    value.remove_prefix(at + 3);
  }
  buf.append(value);
  return buf;
}

}  // namespace

base::Result<MemoryStats> ParseMeminfo(std::string_view text) {
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool have_total = false;
  std::string scratch;  // only for a value with a " kB" inside it
  Lines lines(text);
  for (std::string_view line; lines.Next(&line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    const std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::uint64_t* slot = nullptr;
    if (name == "MemTotal") {
      slot = &total;
      have_total = true;
    } else if (name == "MemFree") {
      slot = &free;
    } else if (name == "Buffers") {
      slot = &buffers;
    } else if (name == "Cached") {
      slot = &cached;
    } else if (name == "SReclaimable") {
      slot = &reclaimable;
    } else if (!std::binary_search(kCheckedFields.begin(), kCheckedFields.end(), name)) {
      continue;
    }
    // Trimmed after the units go, so "800  kB" reads 800.
    const std::string_view value = base::TrimSpace(StripKB(line.substr(colon + 1), scratch));
    auto number = ParseUint64(value);
    if (!number) return base::Fail(base::Error::Wrap(name, number.error()));
    if (slot == nullptr) continue;
    if (*number > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return base::Fail(std::string(name) + ": " + std::string(value) + " kB is out of range");
    }
    *slot = *number * 1024;
  }

  if (!have_total) return base::Fail("MemTotal is missing");
  if (total == 0) return base::Fail("MemTotal is 0");
  MemoryStats stats{.total = total, .free = free, .buffers = buffers};
  std::uint64_t unused = 0;
  if (__builtin_add_overflow(cached, reclaimable, &stats.cached) ||
      __builtin_add_overflow(free, buffers, &unused) ||
      __builtin_add_overflow(unused, stats.cached, &unused) || unused > total) {
    return base::Fail("MemFree + Buffers + Cached + SReclaimable exceed MemTotal");
  }
  stats.used = total - free - buffers - stats.cached;
  stats.used_percent = static_cast<double>(stats.used) / static_cast<double>(total) * 100;
  return stats;
}

base::Result<MemoryStats> ReadMemory() {
  const std::string path = ProcPath("meminfo");
  // An unreadable file has no MemTotal, which fails the reading anyway; the
  // system's reason says more than "MemTotal is missing".
  auto text = ReadProcFile(path);
  if (!text) return base::Fail(text.error());
  auto stats = ParseMeminfo(*text);
  if (!stats) return base::Fail(base::Error::Wrap(path, stats.error()));
  return stats;
}

}  // namespace harrowlark::hostmetrics
