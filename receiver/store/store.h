// Where accepted records go: an HTTP endpoint that takes Influx line
// protocol (VictoriaMetrics' /write, InfluxDB 1.x's /write?db=..., the v1 API
// of InfluxDB 2.x) or Prometheus remote write (Prometheus's /api/v1/write,
// VictoriaMetrics' /api/v1/write, Thanos receive, Cortex and Mimir). Both
// give the same series: harrowlark_<key>{node="..."}.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "receiver/store/points.h"

namespace harrowlark::receiver {

// One connection's worth of writing. Not thread-safe: each writer thread
// owns one.
class Store {
 public:
  virtual ~Store() = default;
  // Writes points in one request. Succeeds only once the store has
  // acknowledged them with a 2xx answer; any other answer is an HTTP status
  // error, a redirect too.
  virtual base::Result<void> Write(const base::Context& ctx, const Points& points) = 0;
  // Whether one request may carry two records of a node at the same second.
  // A line-protocol store keeps both (VictoriaMetrics) or the later
  // (InfluxDB), as it would from two requests. A remote-write receiver that
  // takes a request in one transaction (Prometheus) keeps one of the two
  // samples of a series at the same time and acknowledges both; from two
  // requests it refuses the second when its value differs.
  virtual bool TakesTwoRecordsAtOneSecond() const = 0;
};

// Whether a write's failure is the store refusing what it holds (400, 409):
// writing it again will not help.
bool IsRefusal(const base::Error& e);

// Makes one Store for each thread that writes.
using StoreFactory = std::function<base::Result<std::unique_ptr<Store>>()>;

enum class StoreProtocol { kInflux, kRemoteWrite };

// The protocol for --store url: the one --store-protocol names ("influx" or
// "remote-write"), or, when flag is "", the one url's path names. A path
// ending in /api/v1/write, /api/v1/push or /api/v1/receive is remote write;
// any other path ending in /write is line protocol; anything else is refused
// as a guess the gateway will not make. The text never repeats the URL,
// which may hold a password.
base::Result<StoreProtocol> ChooseStoreProtocol(std::string_view url, std::string_view flag);

// The URL the batches are posted to. For line protocol, url with
// "precision=s" added to its query, as the lines carry whole seconds; for
// remote write, url as it is. Fails on a URL that is not http or https, or
// (line protocol) already names a precision; the text never repeats the
// URL.
base::Result<std::string> StoreWriteURL(std::string_view url, StoreProtocol protocol);

struct StoreSettings {
  std::string write_url;  // what StoreWriteURL gave
  StoreProtocol protocol = StoreProtocol::kInflux;
  base::Duration timeout;    // each request
  std::string bearer_token;  // sent as "Authorization: Bearer ..." unless ""
};

// A Store that posts with the project's HTTP client, each request held to
// the timeout, following no redirect: "store answered 301 Moved Permanently
// (Location: http://db:8428/write), not following it". A user name and
// password in the URL go as basic authentication.
base::Result<std::unique_ptr<Store>> NewHttpStore(const StoreSettings& settings);

}  // namespace harrowlark::receiver
