// The fleet page's own HTTP server: GET / (the fleet) and GET /node?name=X
// (one node), on an address apart from the ingest port. The fleet is read
// from the PromQL API in the background once per refresh, whatever the
// number of readers, and each reader gets the last good read at once (see
// fleet_cache.h); every query is held to kQueryTimeoutSec.
//
// Two threads: one loop does every connection's reading and writing, and one
// worker answers the requests, one at a time, so that a slow store holds up
// the page's answers but never the loop's time limits. Every size and time a
// reader controls is bounded (see StatusSettings): a connection is closed
// when its request head does not arrive whole within its limit, when its
// answer cannot be written within its limit, or at once when the cap on
// connections is reached. A connection's next request is not read while its
// answer is owed or unsent, so a reader that pipelines requests and never
// reads holds one answer and one request head at most.
//
// Stopping cancels the queries under way and does not wait for the store:
// the destructor returns within moments, whatever the store does.
//
// It asks its readers for no token: it is meant for loopback or an
// operator network, behind a proxy that asks for a login when it must be
// reached from further away.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "receiver/fleetpage/fleet_cache.h"

namespace harrowlark::receiver {

inline constexpr int kQueryTimeoutSec = 5;
// A query of the fleet's read in the background, which no reader waits
// for: a store that takes longer than a reader would wait still answers it.
inline constexpr int kFleetQueryTimeoutSec = 30;
// The bounds on each answer of the fleet's read. The series: more than a
// tokens file of 16 MiB can name. The bytes: an answer of 200,000 series
// fits, and the read holds one answer at a time.
inline constexpr std::size_t kMaxFleetSeries = 200'000;
inline constexpr std::size_t kMaxFleetAnswerBytes = 32 * 1024 * 1024;
// A request head (request line and fields) longer than this is answered 431.
inline constexpr std::size_t kMaxStatusHeadBytes = 8 * 1024;

struct StatusSettings {
  std::string host;  // where the page is served (--status-listen)
  int port = 0;
  std::string query_base;    // the PromQL API read, up to its path
  std::string bearer_token;  // sent with each query, unless ""
  std::chrono::seconds silent_after{180};
  // The nodes of the tokens file and their labels, asked before each read
  // of the fleet on the page's reading thread; none with a shared token.
  fleet_page::FleetCache::Known known;
  // How often the fleet is read: the page's own refresh.
  std::chrono::seconds refresh{30};
  std::chrono::seconds fleet_query_timeout{kFleetQueryTimeoutSec};
  std::size_t max_series = kMaxFleetSeries;
  std::size_t max_answer_bytes = kMaxFleetAnswerBytes;
  // The bounds on readers; tests shorten them.
  // Open connections at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  // A request head, from its first byte to its last.
  std::chrono::milliseconds request_timeout{10'000};
  // A kept connection waiting for its next request's first byte.
  std::chrono::milliseconds idle_timeout{30'000};
  // One answer, from its first byte handed to the socket to its last.
  std::chrono::milliseconds write_timeout{10'000};
};

class StatusServer {
 public:
  // Binds host:port and starts serving.
  static base::Result<std::unique_ptr<StatusServer>> Start(const StatusSettings& settings);
  ~StatusServer();  // stops serving, cancelling the queries under way
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  int port() const;
  // The fleet's last read, for /metrics.
  std::shared_ptr<const fleet_page::FetchStats> fetch_stats() const;

  struct State;

 private:
  explicit StatusServer(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace harrowlark::receiver
