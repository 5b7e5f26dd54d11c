// Prometheus remote write 1.0: what the gateway posts to a store that takes
// it (Prometheus's /api/v1/write, VictoriaMetrics' /api/v1/write, Thanos
// receive, Cortex, Mimir).
//
// The protobuf WriteRequest is written by hand: it has four small messages
// of two fields each, and writing them straight into one buffer costs no
// message objects on the way. tests check it against protoc's own decoding.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "receiver/store/points.h"

namespace harrowlark::receiver {

// Appends the WriteRequest for points to out, uncompressed: one TimeSeries
// per value the store keeps (payload::ForEachStoredValue, then
// harrowlark_expected = 1 for each expected point), labelled __name__ =
// harrowlark_<key> and node, in that order (sorted by name, as the receiver
// wants them), with one sample whose timestamp is in milliseconds.
// The series follow the records ordered by node and ts, so that two samples
// of one series in a request always come in time order: a receiver that
// takes a request in one transaction compares each sample with what it held
// before the request and may drop, without a word, one that comes after a
// later sample of its own series in the same request.
void AppendWriteRequest(const Points& points, std::string& out);

// The HTTP header fields every remote-write request carries, beside
// Content-Length.
inline constexpr std::pair<const char*, const char*> kRemoteWriteHeaders[] = {
    {"Content-Encoding", "snappy"},
    {"Content-Type", "application/x-protobuf"},
    {"X-Prometheus-Remote-Write-Version", "0.1.0"},
};

}  // namespace harrowlark::receiver
