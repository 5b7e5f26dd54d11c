// The expected fleet in the store: every node the tokens file names, as the
// series harrowlark_expected{node} = 1, so that a query can list the nodes
// that should report and have not, those that never did included.
//
// Each point's time is a multiple of the period, the same on every gateway,
// so that several gateways behind one address write identical points. A node
// taken out of the tokens file (and SIGHUP) is not written again, and stops
// being expected once its last point falls out of the window a query looks
// back over.
//
// Beside it, at the same times and in writes of their own, each node's
// labels from the tokens file as harrowlark_node_info{node, labels} = 1 (a
// node without labels too, so that every expected node has one), and the
// nodes whose
// records the gateway refuses: harrowlark_refused{node, reason} = 1, only
// for nodes of the fleet, so that a silent node refused for its clock shows
// as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receiver/store/expected_stats.h"
#include "receiver/store/hold.h"
#include "receiver/store/store.h"

namespace harrowlark::receiver {

// The most points in one store write.
inline constexpr std::size_t kExpectedPerWrite = 5000;

// The points that say each of nodes is expected at ts, in writes of at most
// kExpectedPerWrite points each; the store encodes them in its protocol.
std::vector<std::vector<ExpectedPoint>> ExpectedWrites(const std::vector<std::string>& nodes,
                                                       std::int64_t ts);

// The points that carry each node's labels at ts, in writes of at most
// kExpectedPerWrite points each.
std::vector<std::vector<InfoPoint>> InfoWrites(const std::vector<FleetNode>& fleet,
                                               std::int64_t ts);

// A node whose records are being refused, and why ("clock").
struct RefusedNode {
  std::string node;
  std::string reason;
};

// The points that say each of refused is refused at ts, those not in fleet
// left out, in writes of at most kExpectedPerWrite points each.
std::vector<std::vector<RefusedPoint>> RefusedWrites(const std::vector<std::string>& fleet,
                                                     const std::vector<RefusedNode>& refused,
                                                     std::int64_t ts);

// Writes the expected points from a thread of its own: at once, then at
// every multiple of period. A failed write is logged once, and so is the
// next one that succeeds; the points are written again at the next period
// (without a spool).
class ExpectedWriter {
 public:
  // The nodes expected now, with their labels; called from the writer's
  // thread before each period's writes.
  using Fleet = std::function<std::vector<FleetNode>()>;
  // The nodes refused now; called from the writer's thread after each
  // period's expected fleet is written. May be empty: none written.
  using Refused = std::function<std::vector<RefusedNode>()>;
  // Writes nothing while fleet names no node (one shared token). With a
  // holder, the points take the records' way (WriteOrHold): held behind a
  // backlog or when the store fails, and drained in order with the records,
  // so that a node's expected points never run ahead of its records.
  // REQUIRES: period is positive.
  static base::Result<std::unique_ptr<ExpectedWriter>> Start(const StoreFactory& make_store,
                                                             Fleet fleet, Refused refused,
                                                             std::chrono::seconds period,
                                                             Holder* holder = nullptr);
  // Stops the thread, cancelling a write under way.
  ~ExpectedWriter();
  ExpectedWriter(const ExpectedWriter&) = delete;
  ExpectedWriter& operator=(const ExpectedWriter&) = delete;
  // Its last period's writes, for /metrics; they outlive the writer.
  std::shared_ptr<const ExpectedStats> stats() const;

 private:
  struct State;
  explicit ExpectedWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace harrowlark::receiver
