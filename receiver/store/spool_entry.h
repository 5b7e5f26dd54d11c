// The spool's entries: what one entry of the spool's log holds, and its
// encoding. A record or a point of the gateway's own (the expected fleet,
// the refused nodes, the nodes' labels), with the time it was held.
//
// Thread rule: plain functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/payload/payload.h"
#include "receiver/store/points.h"

namespace harrowlark::receiver {

// One entry of the spool, decoded.
struct SpoolEntry {
  enum class Kind : unsigned char {
    kRecord = 'R',
    kExpected = 'E',
    kRefused = 'X',
    kInfo = 'I',
  };
  Kind kind = Kind::kRecord;
  std::int64_t held_at = 0;  // Unix seconds
  payload::Record record;
  ExpectedPoint expected;
  RefusedPoint refused;
  InfoPoint info;
};

// The entries of points, in the spool's encoding: the records, then the
// expected points, then the refused ones, then the info points. Reuses
// out's strings; out ends with one string per entry.
void EncodeEntries(const Points& points, std::int64_t held_at, std::vector<std::string>& out);
// Fails on bytes no EncodeEntries wrote.
std::optional<SpoolEntry> DecodeEntry(std::string_view bytes);
// The time an entry was held, read without decoding the rest; none when
// the bytes are too short to hold one.
std::optional<std::int64_t> EntryHeldAt(std::string_view bytes);

}  // namespace harrowlark::receiver
