// What the gateway keeps of each node between rounds: the time of its
// newest record a store acknowledged, and what the store was last seen to
// do with a record older than that.
//
// A store that refuses out-of-order samples (Prometheus without an
// out-of-order window) refuses a whole request for one record older than
// what it holds of its node; that is the common refusal (an agent's retry
// of a record that came late, or a record delayed behind a newer one), and
// finding it by splitting costs writes. With this, once the store has
// refused such a record alone, the writers answer the next ones 409 without
// writing them. Stores that take old samples (VictoriaMetrics, InfluxDB,
// Prometheus with out_of_order_time_window) show so as soon as they store
// one, and are then written every record as before.
//
// One for the whole gateway, shared by every loop's writer, as a node's
// requests reach several loops. Thread-safe: one lock, taken once per
// round.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/payload/payload.h"

namespace harrowlark::receiver {

class LastStored {
 public:
  // Nodes remembered at most; each costs its name and a few dozen bytes.
  static constexpr std::size_t kDefaultNodes = 50000;
  // How long a refusal of an old record is believed before one is written
  // again, so that a store whose settings changed is found out.
  static constexpr std::chrono::minutes kRefusalBelieved{10};

  // capacity bounds the nodes kept: past it the nodes heard from least
  // recently are forgotten, and a late record of theirs goes to the store
  // again, found by splitting if it is refused. With one token per node the
  // tokens file bounds them; with one shared token any name may come.
  explicit LastStored(std::size_t capacity = kDefaultNodes);
  LastStored(const LastStored&) = delete;
  LastStored& operator=(const LastStored&) = delete;

  // Marks older[i] for each record older than the newest stored of its
  // node; returns whether the store is believed to refuse those, as of now.
  bool Older(std::span<const payload::Record* const> records, std::vector<char>& older,
             std::chrono::steady_clock::time_point now);
  // What a round taught: the records stored, and whether the store refused
  // (alone) or stored an older record.
  void Learn(std::span<const payload::Record* const> stored, bool refused_older, bool stored_older,
             std::chrono::steady_clock::time_point now);

  std::size_t size() const;

 private:
  // REQUIRES: mu_ held.
  std::int64_t* Find(const std::string& node);

  const std::size_t half_;
  mutable std::mutex mu_;
  // Two generations in place of an LRU list: a node is looked up in the
  // young one, then the old one (and moved up); when the young one is full
  // the old one is dropped. At most 2 * half_ nodes, O(1) each.
  std::unordered_map<std::string, std::int64_t> young_, old_;
  enum class OldRecords { kUnknown, kRefused, kTaken } old_records_ = OldRecords::kUnknown;
  std::chrono::steady_clock::time_point refused_at_{};
};

}  // namespace harrowlark::receiver
