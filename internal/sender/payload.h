// The ingest payload: the wire form of one Metrics record.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/collector/metrics.h"

namespace harrowlark::sender {

// One compact JSON object, keys in the order node, ts, cpu, ram, disk,
// net_rx_total, net_tx_total, without white space or a final line feed.
// "node" and "ts" are always written; every other reading is left out when it
// is zero (negative zero included), so the server sees no key for a reading
// that was disabled or failed. Fails on a reading that is NaN or infinite,
// e.g. "cpu: cannot encode NaN".
base::Result<std::string> EncodePayload(const collector::Metrics& m);

}  // namespace harrowlark::sender
