// Prometheus from the system (Debian's prometheus), run by a test on a
// loopback port with a data directory of its own and its remote-write
// receiver on, as the store behind the gateway. It scrapes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/store_server.h"

namespace harrowlark::testing {

class Prometheus : public StoreServer {
 public:
  // Starts it on a free loopback port and waits until it is ready. Throws
  // when it is missing or does not come up.
  Prometheus();
  // "http://127.0.0.1:<port>/api/v1/write", its remote-write receiver.
  std::string WriteURL() const;

  // One series as the query API gives it back.
  struct Sample {
    std::int64_t ts_ms;
    double value;
    friend bool operator==(const Sample&, const Sample&) = default;
  };
  struct Series {
    std::map<std::string, std::string> labels;  // __name__ included
    std::vector<Sample> samples;
    friend bool operator==(const Series&, const Series&) = default;
  };
  // Every sample of the series selector picks (e.g. {__name__=~"harrowlark_.*"})
  // from the last week, sorted by labels; the raw answer goes to *raw when
  // given.
  std::vector<Series> Samples(std::string_view selector, std::string* raw = nullptr) const;
  // Waits until the selector's series hold n samples in all; returns them at
  // that point (or at the limit).
  std::vector<Series> WaitForSamples(std::string_view selector, std::size_t n,
                                     std::chrono::milliseconds limit) const;
};

}  // namespace harrowlark::testing
