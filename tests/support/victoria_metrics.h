// VictoriaMetrics from the system, run by a test on a loopback port with a
// data directory of its own, as the store behind the gateway.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/store_server.h"

namespace harrowlark::testing {

class VictoriaMetrics : public StoreServer {
 public:
  // Starts it on a free loopback port (or on port, to bring a store back
  // where it was), with further command-line flags (e.g.
  // "-dedup.minScrapeInterval=1s"), and waits until it answers. Throws when
  // it is missing or does not come up.
  explicit VictoriaMetrics(int port = 0, const std::vector<std::string>& flags = {});
  // "http://127.0.0.1:<port>/write", its Influx line protocol endpoint.
  std::string WriteURL() const;
  // The export API's lines for a series selector, e.g. harrowlark_cpu or
  // {__name__=~"harrowlark_.*"}, one JSON object per series, sorted.
  std::vector<std::string> Export(std::string_view selector) const;
  // Waits until the selector's series hold n samples in all; returns the
  // export at that point (or at the limit).
  std::vector<std::string> WaitForSamples(std::string_view selector, std::size_t n,
                                          std::chrono::milliseconds limit) const;
  // The number of samples in export lines.
  static std::size_t CountSamples(const std::vector<std::string>& lines);
};

}  // namespace harrowlark::testing
