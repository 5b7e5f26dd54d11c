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

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace harrowlark::receiver {

inline constexpr int kFleetCacheSec = 10;
inline constexpr int kQueryTimeoutSec = 5;

struct StatusSettings {
  std::string host;  // where the page is served (--status-listen)
  int port = 0;
  std::string query_base;    // the PromQL API read, up to its path
  std::string bearer_token;  // sent with each query, unless ""
  std::chrono::seconds silent_after{180};
};

class StatusServer {
 public:
  // Binds host:port and starts serving.
  static base::Result<std::unique_ptr<StatusServer>> Start(const StatusSettings& settings);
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
