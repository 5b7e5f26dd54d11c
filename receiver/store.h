// Where accepted records go: any HTTP endpoint that takes Influx line
// protocol (VictoriaMetrics' /write, InfluxDB 1.x's /write?db=..., the v1 API
// of InfluxDB 2.x).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace harrowlark::receiver {

// One connection's worth of writing. Not thread-safe: each writer thread
// owns one.
class Store {
 public:
  virtual ~Store() = default;
  // Writes lines (each ending in a line feed) in one request. Succeeds only
  // once the store has acknowledged them with a 2xx answer; any other answer
  // is an HTTP status error, a redirect too.
  virtual base::Result<void> Write(const base::Context& ctx, std::string_view lines) = 0;
};

// The URL the batches are posted to: url with "precision=s" added to its
// query, as the lines carry whole seconds. Fails on a URL that is not http or
// https or already names a precision; the text never repeats the URL, which
// may hold a password.
base::Result<std::string> StoreWriteURL(std::string_view url);

// url as shown in a log line: scheme, host, port and path only, so that no
// user name, password or query parameter (InfluxDB's p=) is ever printed.
std::string ShowStoreURL(std::string_view url);

// A Store that posts with the project's HTTP client, each request held to
// timeout, following no redirect: "store answered 301 Moved Permanently
// (Location: http://db:8428/write), not following it". write_url is what
// StoreWriteURL gave.
base::Result<std::unique_ptr<Store>> NewHttpStore(std::string write_url, base::Duration timeout);

}  // namespace harrowlark::receiver
