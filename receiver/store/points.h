// What one store write carries, whatever the protocol: the records and the
// gateway's own points beside them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// One of a node's labels from the tokens file: env=prod.
struct Label {
  std::string name, value;
  bool operator==(const Label&) const = default;
};

// A node of the fleet and its labels, sorted by name.
struct FleetNode {
  std::string node;
  std::vector<Label> labels;
  bool operator==(const FleetNode&) const = default;
};

// The point that carries node's labels: harrowlark_node_info{node, labels}
// = 1 at ts (seconds). The readings' series carry node alone, so that a
// label changed in the tokens file starts no new series of them; a query
// joins the labels on by node.
struct InfoPoint {
  std::string node;
  std::vector<Label> labels;  // sorted by name
  std::int64_t ts = 0;
};

// What one store write carries; the store encodes it in its own protocol.
struct Points {
  std::span<const payload::Record* const> records;
  std::span<const ExpectedPoint> expected;
  std::span<const RefusedPoint> refused;
  std::span<const InfoPoint> info;
};

}  // namespace harrowlark::receiver
