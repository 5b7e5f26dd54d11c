// The fleet page's queries: the store's answers for the model, asked over
// PromQL.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "receiver/fleetpage/page_model.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver::fleet_page {

// The queries behind Build, a fixed number whatever the fleet's size, each
// asked on a client of its own at the same time.
inline constexpr std::size_t kFleetQueries = 10;
// REQUIRES: api holds kFleetQueries clients.
base::Result<Fleet> FetchFleet(std::span<const std::unique_ptr<promql::Client>> api,
                               std::int64_t now, std::int64_t silent_after);

// Every reading of one node over kNodeRangeSec, its last record's values
// and whether it is expected.
base::Result<NodeDetail> FetchNode(promql::Client& api, std::string_view node, std::int64_t now);

}  // namespace harrowlark::receiver::fleet_page
