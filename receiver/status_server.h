// The fleet page's own HTTP server: GET / (the fleet) and GET /node?name=X
// (one node), on an address apart from the ingest port, served by one
// thread. The fleet is read from the PromQL API at most once per
// kFleetCacheSec, whatever the number of readers; every query is held to
// kQueryTimeoutSec.
//
// It asks its readers for no token: it is meant for loopback or an
// operator network, behind a proxy that asks for a login when it must be
// reached from further away.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "receiver/options.h"

namespace harrowlark::receiver {

inline constexpr int kFleetCacheSec = 10;
inline constexpr int kQueryTimeoutSec = 5;

// The PromQL API the page reads: --status-query, or else the store's
// scheme, host and port (its user name and password included, as the query
// API usually sits behind the same login).
std::string StatusQueryBase(const Options& o);

class StatusServer {
 public:
  // Binds o.status_host:o.status_port and starts serving. The store's bearer
  // token (--store-bearer-token-file, or "") goes with the page's queries
  // when they go to the store's own address, as its user name and password
  // do; never to a --status-query address, which may be another host.
  static base::Result<std::unique_ptr<StatusServer>> Start(const Options& o,
                                                           const std::string& store_bearer_token);
  ~StatusServer();  // stops serving
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  int port() const;

  struct State;

 private:
  explicit StatusServer(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace harrowlark::receiver
