// One agent's record as the gateway receives it, its strict validation, and
// its form in the Influx line protocol.
//
// The body an agent posts is a JSON object with "node" and "ts" and any of
// the readings cpu, ram, disk (percentages) and net_rx_total, net_tx_total
// (byte counters). A reading the agent left out stays out all the way to the
// store. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace harrowlark::receiver {

// The longest node name taken, in bytes (a DNS name is at most 253).
inline constexpr std::size_t kMaxNodeBytes = 255;
// The latest ts taken: the last whole second a store counting nanoseconds in
// a signed 64-bit integer can hold (April 2262).
inline constexpr std::int64_t kMaxTimestamp = 9223372036;

struct Record {
  std::string node;
  std::int64_t ts = 0;
  std::optional<double> cpu;
  std::optional<double> ram;
  std::optional<double> disk;
  std::optional<std::int64_t> net_rx_total;
  std::optional<std::int64_t> net_tx_total;

  // Whether the record holds any reading at all.
  bool HasReadings() const { return cpu || ram || disk || net_rx_total || net_tx_total; }
};

// Reads and checks one body. The error's text is the reason given to the
// agent in the 400 answer, e.g. "\"cpu\" must be a number from 0 to 100".
base::Result<Record> ParseRecord(std::string_view body);

// Why a node name cannot be stored, or nullopt when it can: it must be
// non-empty, at most kMaxNodeBytes long, and hold no control character
// (C0, DEL, C1) nor a line or paragraph separator. JSON has already made
// sure it is valid UTF-8.
std::optional<std::string> CheckNodeName(std::string_view node);

// A tag value with comma, blank, equals sign and backslash escaped by a
// backslash.
std::string EscapeTagValue(std::string_view value);

// The record as one line of line protocol, without the line feed:
// harrowlark,node=web-01 cpu=12.5,net_rx_total=1024i 1700000000
// The timestamp is in seconds, so the store must be told precision=s.
// REQUIRES: r.HasReadings() and r.node passed CheckNodeName.
std::string ToLine(const Record& r);

// The record as one compact JSON object in the agent's own key order, for
// printing when there is no store.
std::string ToJson(const Record& r);

}  // namespace harrowlark::receiver
