// Any bytes as the kernel's stat line, meminfo and net/dev: a reading or an
// error, never a crash, and never a percentage outside 0..100 or not finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/hostmetrics/hostmetrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hm = harrowlark::hostmetrics;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Two stat lines: the text up to the first line feed, and the rest.
  const std::size_t nl = text.find('\n');
  const auto first = hm::ParseCPULine(text.substr(0, nl));
  const auto second = hm::ParseCPULine(nl == std::string_view::npos ? "" : text.substr(nl + 1));
  if (first && second) {
    const double p = hm::BusyPercent(*first, *second);
    if (!std::isfinite(p) || p < 0 || p > 100) std::abort();
  }

  if (const auto mem = hm::ParseMeminfo(text)) {
    const double p = mem->used_percent;
    if (!std::isfinite(p) || p < 0 || p > 100 || mem->used > mem->total) std::abort();
  } else if (mem.error().Text().empty()) {
    std::abort();
  }

  if (const auto net = hm::ParseNetDev(text)) {
    for (const auto& iface : *net) {
      if (iface.name.empty()) std::abort();
    }
  } else if (net.error().Text().empty()) {
    std::abort();
  }
  return 0;
}
