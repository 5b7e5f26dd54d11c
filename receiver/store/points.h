// What one store write carries, whatever the protocol: the records and the
// gateway's own points beside them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/payload/payload.h"

namespace harrowlark::receiver {

// The point that says node is expected to report: harrowlark_expected = 1
// at ts (seconds).
struct ExpectedPoint {
  std::string node;
  std::int64_t ts = 0;
};

// The point that says node's records are being refused, and why:
// harrowlark_refused{reason} = 1 at ts (seconds).
struct RefusedPoint {
  std::string node;
  std::string reason;  // "clock"
  std::int64_t ts = 0;
};

// What one store write carries; the store encodes it in its own protocol.
struct Points {
  std::span<const payload::Record* const> records;
  std::span<const ExpectedPoint> expected;
  std::span<const RefusedPoint> refused;
};

}  // namespace harrowlark::receiver
