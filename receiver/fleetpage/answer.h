// The fleet page's answers: a request's method, target and Accept field in,
// its status, format and body out. The store is asked here, so a caller
// answers on a thread that may wait: one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "receiver/fleetpage/fleet_cache.h"
#include "receiver/fleetpage/page_model.h"
#include "receiver/fleetpage/page_render.h"
#include "receiver/fleetpage/promql.h"

namespace harrowlark::receiver {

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

// The store's client for a node's page and the fleet read in the
// background. Not thread-safe.
class Pages {
 public:
  Pages(std::unique_ptr<promql::Client> api, std::unique_ptr<fleet_page::FleetCache> fleet,
        std::string shown, std::int64_t silent_after)
      : api_(std::move(api)),
        fleet_(std::move(fleet)),
        shown_(std::move(shown)),
        silent_after_(silent_after) {}

  // The answer to req: the fleet as last read, at once (503 before its
  // first read), or a node, asked of the store.
  PageAnswer Respond(const PageRequest& req);

 private:
  std::unique_ptr<promql::Client> api_;  // for a node's page
  std::unique_ptr<fleet_page::FleetCache> fleet_;
  std::string shown_;  // the API's address without a password
  std::int64_t silent_after_ = 0;
};

}  // namespace harrowlark::receiver
