// Reading a large PromQL answer without building it: the fleet's answers
// hold a series per node, and a whole document of 100,000 of them costs
// many times their bytes. Each series is handed on as it is read and then
// forgotten, so what a scan holds is one series at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace harrowlark::receiver::promql {

struct ScanPoint {
  std::int64_t time = 0;  // Unix seconds
  double value = 0;       // NaN and the infinities as the store writes them
};

struct Scanned {
  std::size_t series = 0;    // handed on
  std::size_t left_out = 0;  // past max_series, counted only
};

// Reads the "data.result" of an answer of resultType want ("vector" or
// "matrix"), calling each(node, points) for every series with a node label,
// in the answer's order, up to max_series of them; the rest are counted in
// left_out. A vector's series has one point. Fails as ParseVector does: "the
// answer is not JSON", "status \"error\": ...", "no result of type vector".
// REQUIRES: the answer names its resultType before its result, as
// Prometheus and VictoriaMetrics write it.
using ScanSeries = std::function<void(std::string_view node, std::span<const ScanPoint> points)>;
base::Result<Scanned> Scan(std::string_view body, std::string_view want, std::size_t max_series,
                           const ScanSeries& each);

}  // namespace harrowlark::receiver::promql
