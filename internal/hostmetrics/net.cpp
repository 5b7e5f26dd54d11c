/*
 * Turns the text of net/dev into the bytes received and sent per interface, in file order.
 * ReadNetDev gets the path from ProcPath and the text from ReadProcFile, then hands it to
 * ParseNetDev. One malformed counter or short line fails the whole parse, so a caller never gets a
 * partial list.
 */
#include <string>

#include "internal/base/utf8.h"
#include "internal/hostmetrics/hostmetrics.h"
#include "internal/hostmetrics/proc_file.h"
#include "internal/hostmetrics/text.h"

namespace harrowlark::hostmetrics {
namespace {

constexpr int kWantCounters = 13;

// Counters 1-5 and 9-13: bytes, packets, errs, drop and fifo, received and
// sent. The compressed, frame and multicast columns between them, and
// anything after, are left alone.
constexpr bool IsRead(int counter) {
  return (counter >= 1 && counter <= 5) || (counter >= 9 && counter <= 13);
}

}  // namespace

base::Result<std::vector<InterfaceCounters>> ParseNetDev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  Lines lines(text);
  std::string_view line;
  int number = 0;
  for (; number < 2 && lines.Next(&line); ++number) {
  }
  if (number < 2) {
    return base::Fail("want two header lines, found " + std::to_string(number));
  }
  while (lines.Next(&line)) {
    ++number;
    // The last colon, since a name may hold one itself: "a:b: 1 ..." is interface "a:b".
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    const auto fail = [&](std::string_view what) {
      return base::Fail("line " + std::to_string(number) + ": " + std::string(name) + ": " +
                        std::string(what));
    };
    InterfaceCounters iface{.name = std::string(name)};
    Fields fields(line.substr(colon + 1));
    int counter = 0;
    for (std::string_view field; counter < kWantCounters && fields.Next(&field);) {
      ++counter;
      if (!IsRead(counter)) continue;
      // Packets, errs, drop and fifo are parsed too, though only counters 1 and 9 are kept: a bad
      // number there also rejects the file.
      auto value = ParseUint64(field);
      if (!value) return fail("counter " + std::to_string(counter) + ": " + value.error().Text());
      if (counter == 1) iface.bytes_recv = *value;
      if (counter == 9) iface.bytes_sent = *value;
    }
    if (counter < kWantCounters) {
      return fail(std::to_string(counter) + " counters, want at least " +
                  std::to_string(kWantCounters));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

base::Result<std::vector<InterfaceCounters>> ReadNetDev() {
  const std::string path = ProcPath("net/dev");
  auto text = ReadProcFile(path);
  if (!text) return base::Fail(text.error());
  auto interfaces = ParseNetDev(*text);
  // Only parse errors need the path put in front; those of ReadProcFile name it already.
  if (!interfaces) return base::Fail(base::Error::Wrap(path, interfaces.error()));
  return interfaces;
}

}  // namespace harrowlark::hostmetrics
