// The fleet page's answers: a request's method, target and Accept field in,
// its status, format and body out. The store is asked here, so a caller
// answers on a thread that may wait: one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "receiver/fleetpage/page_model.h"
#include "receiver/fleetpage/page_render.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver {

inline constexpr int kFleetCacheSec = 10;

// A request as the page needs it; the server has checked its head.
struct PageRequest {
  std::string method;  // "GET" or "HEAD"
  std::string target;  // from '/'
  std::string accept;
};

struct PageAnswer {
  int code = 200;
  fleet_page::Format format = fleet_page::Format::kText;
  std::string body;
};

// The store's clients and the fleet last read. Not thread-safe.
class Pages {
 public:
  Pages(std::unique_ptr<promql::Client> api, std::vector<std::unique_ptr<promql::Client>> fleet_api,
        std::string shown, std::int64_t silent_after)
      : api_(std::move(api)),
        fleet_api_(std::move(fleet_api)),
        shown_(std::move(shown)),
        silent_after_(silent_after) {}

  // The answer to req; asks the store for the fleet (at most once per
  // kFleetCacheSec) or a node.
  PageAnswer Respond(const PageRequest& req);

 private:
  std::string Problem(const base::Error& err) const {
    if (promql::NoApi(err)) {
      return "The fleet page reads the store with PromQL, and " + shown_ +
             " has no PromQL query API (" + err.Text() +
             "). VictoriaMetrics and Prometheus serve one; InfluxDB does not. Start the gateway "
             "with --status-query set to the address of one that holds the fleet.";
    }
    return "Cannot read the fleet from " + shown_ + ": " + err.Text();
  }

  std::unique_ptr<promql::Client> api_;                     // for a node's page
  std::vector<std::unique_ptr<promql::Client>> fleet_api_;  // one per fleet query
  std::string shown_;                                       // the API's address without a password
  std::int64_t silent_after_ = 0;
  std::optional<fleet_page::Fleet> fleet_;
  std::int64_t fleet_at_ = 0;
};

}  // namespace harrowlark::receiver
