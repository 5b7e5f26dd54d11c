// A store for the spool's end-to-end tests: a scripted loopback server that
// takes Influx line-protocol writes and keeps, as a store would, every
// record of each write it acknowledged, whatever became of its answer.
//
// Up, down (500), or flapping: each write answered at random 204, 500, 503,
// 429, with the connection closed, or after a 1 s store timeout. It can
// also play two stores the gateway must cope with: one too slow for large
// writes, and one that refuses a sample older than its series' newest
// (Prometheus).
//
// Thread-safe: it answers on its own threads, the test reads from its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_server.h"

namespace harrowlark::testing {

// The nodes of the records in a line-protocol body (node names here need no
// escaping), in order.
std::vector<std::string> NodesIn(std::string_view body);

class FakeStore {
 public:
  enum class Mode { kUp, kDown, kFlapping };

  // seed: the flapping answers' choices.
  explicit FakeStore(std::uint64_t seed = 0);
  std::string URL() const { return server_.URL("/write"); }

  void SetMode(Mode mode);
  // From now on, a write of more than `lines` records is answered 503 only
  // after delay and nothing of it kept: a store that takes small writes in
  // time but not large ones. 0 lines: every write is taken in time.
  void SlowAbove(std::size_t lines, std::chrono::milliseconds delay);
  // From now on, a write holding a record older than the newest kept of its
  // node is refused (400) and nothing of it kept, as Prometheus does.
  void RefuseOutOfOrder();
  // Called with every write, whether it was acknowledged, before the answer
  // goes out.
  void OnWrite(std::function<void(bool acknowledged)> hook);

  // How often each node's records were kept.
  std::map<std::string, int> Stored() const;
  // The times of a node's records kept, in the order they came.
  std::vector<std::int64_t> TimesStored(const std::string& node) const;
  // The records of every write received while not down, kept or not.
  std::uint64_t RecordsReceived() const;

 private:
  struct Line {
    std::string node;
    std::int64_t ts = 0;
  };
  Reply Answer(const RecordedRequest& r);

  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  Mode mode_ = Mode::kUp;
  std::size_t slow_above_ = 0;
  std::chrono::milliseconds slow_delay_{0};
  bool refuse_out_of_order_ = false;
  std::function<void(bool)> hook_;
  std::map<std::string, std::vector<std::int64_t>> stored_;
  std::uint64_t received_ = 0;
  TestServer server_;  // last: its threads call Answer until it is gone
};

}  // namespace harrowlark::testing
