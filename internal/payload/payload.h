// The record on the wire, for both ends: the agent encodes one cycle's
// Metrics as a JSON body, and the gateway reads that body strictly and passes
// it on as a line of Influx line protocol or as a JSON line. The keys, their
// order and the ranges are written down here once, so that the agent never
// sends what the gateway refuses.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/collector/metrics.h"

namespace harrowlark::payload {

// The longest node name taken, in bytes (a DNS name is at most 253).
inline constexpr std::size_t kMaxNodeBytes = 255;
// The latest ts taken: the last whole second a store counting nanoseconds in
// a signed 64-bit integer can hold (April 2262).
inline constexpr std::int64_t kMaxTimestamp = 9223372036;

// One record as the gateway holds it. A reading the agent left out stays
// out all the way to the store.
struct Record {
  std::string node;
  std::int64_t ts = 0;
  std::optional<double> cpu;
  std::optional<double> ram;
  std::optional<double> disk;
  std::optional<std::uint64_t> net_rx_total;
  std::optional<std::uint64_t> net_tx_total;

  friend bool operator==(const Record&, const Record&) = default;
};

// One reading: its key on the wire and in the store, and where Record and
// Metrics keep it.
template <typename T>
struct Reading {
  std::string_view key;
  std::optional<T> Record::*in_record;
  T collector::Metrics::*in_metrics;
};

// The keys in their wire order: node, ts, the percentages, the counters.
// Every writer below follows this order; the parser takes any order.
inline constexpr std::string_view kNodeKey = "node";
inline constexpr std::string_view kTsKey = "ts";
// Numbers from 0 to 100.
inline constexpr Reading<double> kPercents[] = {
    {"cpu", &Record::cpu, &collector::Metrics::CPUPercent},
    {"ram", &Record::ram, &collector::Metrics::RAMPercent},
    {"disk", &Record::disk, &collector::Metrics::DiskPercent},
};
// Whole numbers from 0 to 2^64-1: the kernel's byte totals as it keeps them.
inline constexpr Reading<std::uint64_t> kCounters[] = {
    {"net_rx_total", &Record::net_rx_total, &collector::Metrics::NetRxBytes},
    {"net_tx_total", &Record::net_tx_total, &collector::Metrics::NetTxBytes},
};

// The agent's body: one compact JSON object in the key order above, without
// white space or a final line feed. "node" and "ts" are always written;
// every other reading is left out when it is zero (negative zero included),
// so the gateway sees no key for a reading that was disabled or failed.
// Fails on a reading that is NaN or infinite, e.g. "cpu: cannot encode NaN".
base::Result<std::string> EncodePayload(const collector::Metrics& m);

// Reads and checks one body. The error's text is the reason given to the
// agent in the 400 answer, e.g. "\"cpu\" must be a number from 0 to 100".
// Refused: anything but one JSON object, a duplicate or unknown key, a
// missing node or ts, a node that fails CheckNodeName, a ts outside 0 to
// kMaxTimestamp, a percentage outside 0 to 100, a counter that is not a
// whole number from 0 to 2^64-1.
base::Result<Record> ParseRecord(std::string_view body);

// Why a node name cannot be stored, or nullopt when it can: it must be
// non-empty, at most kMaxNodeBytes long, valid UTF-8, and hold no control
// character (C0, DEL, C1) nor a line or paragraph separator.
std::optional<std::string> CheckNodeName(std::string_view node);

// Whether ts lies in the window the gateway takes around its clock now:
// at most max_age_sec before it and at most max_ahead_sec after it, both
// ends included. Fails with the reason for the 400 answer, which names the
// skew, so that the node's operator sees how far its clock is off:
// "\"ts\" is 10800 s ahead of the gateway's clock (at most 300 s)".
// REQUIRES: max_age_sec >= 0 and max_ahead_sec >= 0.
base::Result<void> CheckTimestampWindow(std::int64_t ts, std::int64_t now, std::int64_t max_age_sec,
                                        std::int64_t max_ahead_sec);

// A tag value for line protocol. Comma, blank and equals sign are escaped
// by a backslash. A backslash is doubled only where it would otherwise
// escape what follows it (before a backslash, comma, blank or equals sign,
// or at the end): VictoriaMetrics and InfluxDB 1.x both keep a backslash
// before any other character as it is, while InfluxDB 1.x, unlike
// VictoriaMetrics, keeps a doubled one doubled. So a name like `rack\eu`
// reads back the same from both, and every name reads back unchanged from
// VictoriaMetrics. InfluxDB 1.x cannot store a tag value that ends in a
// backslash at all.
std::string EscapeTagValue(std::string_view value);

// The liveness series, kept beside the readings as harrowlark_<key>.
//   seen: written with every record stored, readings or none, its value the
//     record's ts, so that the last report of a node can be read even where
//     a query gives only values: time() - last_over_time(harrowlark_seen[1d]).
//   expected: 1, written by the gateway for every node its tokens file names.
//   refused: 1, with a reason tag, written by the gateway beside expected for
//     a node whose records it refuses ("clock": ts outside its window).
//   node_info: 1, with the node's labels from the tokens file as tags,
//     written by the gateway beside expected for every node it names.
inline constexpr std::string_view kMeasurement = "harrowlark";
inline constexpr std::string_view kSeenKey = "seen";
inline constexpr std::string_view kExpectedKey = "expected";
inline constexpr std::string_view kRefusedKey = "refused";
inline constexpr std::string_view kReasonKey = "reason";
inline constexpr std::string_view kNodeInfoKey = "node_info";

// Calls field(key, value) for every value the store keeps of r: the readings
// present, in the wire order, then kSeenKey with r.ts. Every value is a
// double (see ToLine).
template <typename Field>
void ForEachStoredValue(const Record& r, Field field) {
  for (const auto& p : kPercents) {
    if (const auto& v = r.*p.in_record) field(p.key, *v);
  }
  for (const auto& c : kCounters) {
    if (const auto& v = r.*c.in_record) field(c.key, static_cast<double>(*v));
  }
  field(kSeenKey, static_cast<double>(r.ts));
}

// The record as one line of line protocol, without the line feed:
//   harrowlark,node=web-01 cpu=12.5,net_rx_total=1024,seen=1700000001 1700000001
// The timestamp is in seconds, so the store must be told precision=s.
//
// Every field is a float: a number without a type suffix, written as the
// shortest text that reads back as the same double ("1024", "1e-09",
// "18446744073709551616"). One type for the whole range, because InfluxDB
// 1.x fixes a field's type at its first write and refuses another type
// after it, refuses unsigned fields ("1u") outright, and holds integers
// ("1i") only up to 2^63-1; VictoriaMetrics keeps every value as a float64
// in any case. The price: a counter is exact up to 2^53 (8 PiB); beyond
// that the store holds the nearest double, within one part in 2^53.
// REQUIRES: r.node passed CheckNodeName.
std::string ToLine(const Record& r);

// The point that says node is expected to report, as one line without the
// line feed: harrowlark,node=web-01 expected=1 1700000010
std::string ExpectedLine(std::string_view node, std::int64_t ts);

// The point that says node's records are being refused, as one line:
// harrowlark,node=web-01,reason=clock refused=1 1700000010
std::string RefusedLine(std::string_view node, std::string_view reason, std::int64_t ts);

// The record as one compact JSON object in the wire order, for printing when
// there is no store. Counters stay exact whole numbers here.
std::string ToJson(const Record& r);

}  // namespace harrowlark::payload
