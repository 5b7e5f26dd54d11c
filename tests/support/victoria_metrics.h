// VictoriaMetrics from the system, run by a test on a loopback port with a
// data directory of its own, as the store behind the gateway.
#pragma once

#include <chrono>
#include <map>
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

// An alert vmalert (VictoriaMetrics' rule evaluator) shows firing.
struct FiringAlert {
  std::string name;
  std::map<std::string, std::string> labels;
  // The label's value; "" when the alert has no such label.
  std::string Label(const std::string& label) const {
    const auto it = labels.find(label);
    return it == labels.end() ? std::string() : it->second;
  }
};
// The alerts the vmalert listening on port shows firing now, from its API;
// none when it does not answer.
std::vector<FiringAlert> FiringAlerts(int port);

}  // namespace harrowlark::testing
