#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "internal/hostmetrics/hostmetrics.h"
#include "internal/hostmetrics/proc_file.h"
#include "internal/hostmetrics/text.h"

namespace harrowlark::hostmetrics {
namespace {

// The kernel's aggregate line is about 100 bytes; a line that does not fit
// here is not one.
constexpr std::size_t kLineBuffer = 4096;
constexpr double kTicksPerSecond = 100;

// The first line of the file at path, without its line feed, read into buf.
// Reading stops at the first line feed, so the rest of the file is never
// read. nullopt when the file cannot be opened or read, or the line does not
// fit into buf.
std::optional<std::string_view> ReadFirstLine(const std::string& path,
                                              std::array<char, kLineBuffer>& buf) {
  ProcFile file(path);
  std::size_t n = 0;
  while (n < buf.size()) {
    const ssize_t got = file.Read(buf.data() + n, buf.size() - n);
    if (got < 0) return std::nullopt;
    if (got == 0) return std::string_view(buf.data(), n);  // one line without a line feed
    const void* nl = std::memchr(buf.data() + n, '\n', static_cast<std::size_t>(got));
    if (nl != nullptr) {
      return std::string_view(buf.data(), static_cast<const char*>(nl) - buf.data());
    }
    n += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

std::optional<CPUTimes> ReadSample(const std::string& path) {
  std::array<char, kLineBuffer> buf;
  const std::optional<std::string_view> line = ReadFirstLine(path, buf);
  if (!line) return std::nullopt;
  return ParseCPULine(*line);
}

// Sleeps for d, resuming after signals until all of it has passed.
void SleepFor(base::Duration d) {
  if (d.ns <= 0) return;
  timespec left{.tv_sec = static_cast<time_t>(d.ns / 1'000'000'000),
                .tv_nsec = static_cast<long>(d.ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace

double CPUTimes::Total() const {
  return user + system + idle + nice + iowait + irq + softirq + steal + guest + guest_nice - guest -
         guest_nice;
}

double CPUTimes::Busy() const { return Total() - idle - iowait; }

std::optional<CPUTimes> ParseCPULine(std::string_view line) {
  Fields fields(line);
  std::string_view name;
  if (!fields.Next(&name) || !name.starts_with("cpu")) return std::nullopt;
  CPUTimes t;
  double* const order[] = {&t.user, &t.nice,    &t.system, &t.idle,  &t.iowait,
                           &t.irq,  &t.softirq, &t.steal,  &t.guest, &t.guest_nice};
  std::size_t count = 0;
  std::string_view field;
  while (count < std::size(order) && fields.Next(&field)) {
    const std::optional<double> value = ParseFiniteDouble(field);
    if (!value) return std::nullopt;
    *order[count++] = *value / kTicksPerSecond;
  }
  if (count < 7) return std::nullopt;
  return t;
}

double BusyPercent(const CPUTimes& first, const CPUTimes& second) {
  const double busy1 = first.Busy();
  const double busy2 = second.Busy();
  const double total1 = first.Total();
  const double total2 = second.Total();
  if (busy2 <= busy1) return 0.0;
  if (total2 <= total1) return 100.0;
  const double percent = (busy2 - busy1) / (total2 - total1) * 100;
  if (percent < 0) return 0.0;
  if (percent > 100) return 100.0;
  return percent;
}

base::Result<std::optional<double>> CPUPercent(base::Duration interval) {
  const std::optional<CPUTimes> first = ReadSample(ProcPath("stat"));
  SleepFor(interval);
  const std::optional<CPUTimes> second = ReadSample(ProcPath("stat"));
  if (first.has_value() != second.has_value()) {
    return base::Fail("received two CPU counts: " + std::to_string(first ? 1 : 0) +
                      " != " + std::to_string(second ? 1 : 0));
  }
  if (!first) return std::optional<double>();
  return BusyPercent(*first, *second);
}

}  // namespace harrowlark::hostmetrics
