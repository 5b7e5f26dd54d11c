// The fleet page's queries: the store's answers for the model, asked over
// PromQL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "receiver/fleetpage/page_model.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver::fleet_page {

// What a read of the fleet took from the store.
struct FetchTally {
  std::size_t series = 0;  // the series read, over all answers
  std::size_t bytes = 0;   // the answers' bytes
};

// The fleet now: the nodes and labels of known (the tokens file) and what
// the store holds of them, read from a fixed number of instant queries
// whatever the fleet's size and a few range queries for the last hour's CPU,
// one at a time, each answer read as it is scanned. An answer of more than
// max_series series is read up to the bound, one over the client's bound on
// bytes (max_bytes) left out; either is said in the fleet's cut. Fails when
// a query fails.
base::Result<Fleet> FetchFleet(promql::Client& api, KnownFleet known, std::int64_t now,
                               std::int64_t silent_after, std::size_t max_series,
                               std::size_t max_bytes, FetchTally& tally);

// How many points of the last hour one range query asks for: its answer
// stays near a dozen megabytes however large the fleet.
std::size_t HourPointsPerQuery(std::size_t nodes);

// Every reading of one node over kNodeRangeSec, its last record's values
// and whether it is expected.
base::Result<NodeDetail> FetchNode(promql::Client& api, std::string_view node, std::int64_t now);

}  // namespace harrowlark::receiver::fleet_page
