/*
 * Turns records into text: a Metrics into the JSON body that goes out, and a Record into line
 * protocol or a JSON line. The writers append to one local string and take their readings from
 * kPercents and kCounters through member pointers, so those tables alone set which keys appear and
 * in what order. EncodePayload leaves out a reading that is zero, while ToLine and ToJson leave
 * out one whose optional is empty, so a zero that was received is still written.
 */
#include "internal/payload/payload.h"

#include <charconv>

#include "internal/base/json_writer.h"

namespace harrowlark::payload {
namespace {

using base::Error;

// Starts with a comma, so a first member must already be in out. The key is copied without
// escaping and has to be plain text.
void AppendKey(std::string& out, std::string_view key) {
  out.append(",\"").append(key).append("\":");
}

// Shortest round-trip text, in the form line protocol reads as a float
// (digits with an optional point and exponent, never a type suffix).
void AppendFloatField(std::string& out, double v) {
  char buf[32];
  // Without a format or precision, to_chars picks the shortest exact form. For a double that is at
  // most 24 characters, so buf has room.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Calls on_percent, then on_counter, for each reading present, in the wire
// order.
template <typename OnPercent, typename OnCounter>
void ForEachReading(const Record& r, OnPercent on_percent, OnCounter on_counter) {
  for (const auto& p : kPercents) {
    if (const auto& v = r.*p.in_record) on_percent(p.key, *v);
  }
  for (const auto& c : kCounters) {
    if (const auto& v = r.*c.in_record) on_counter(c.key, *v);
  }
}

bool EscapedInTag(char c) { return c == ',' || c == ' ' || c == '='; }

}  // namespace

base::Result<std::string> EncodePayload(const collector::Metrics& m) {
  std::string out;
  // The fixed part and every number fit in 192 bytes; a name needing escapes
  // may still grow the buffer once.
  out.reserve(192 + m.NodeName.size());
  out.append("{\"").append(kNodeKey).append("\":");
  base::AppendJsonString(out, m.NodeName);
  AppendKey(out, kTsKey);
  base::AppendJsonInt(out, m.Timestamp);
  for (const auto& p : kPercents) {
    const double v = m.*p.in_metrics;
    if (v == 0) continue;  // true for -0 too; false for NaN, which must fail
    AppendKey(out, p.key);
    if (auto ok = base::AppendJsonDouble(out, v); !ok) {
      return base::Fail(Error::Wrap(p.key, ok.error()));
    }
  }
  for (const auto& c : kCounters) {
    const std::uint64_t v = m.*c.in_metrics;
    if (v == 0) continue;
    AppendKey(out, c.key);
    base::AppendJsonUint(out, v);
  }
  out += '}';
  return out;
}

std::string EscapeTagValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Looks one character ahead in the unescaped input. In `a\,z` the backslash is doubled because
    // a comma follows, then the comma gets its own, which gives `a\\\,z`.
    if (EscapedInTag(c)) {
      out += '\\';
    } else if (c == '\\' &&
               (i + 1 == value.size() || value[i + 1] == '\\' || EscapedInTag(value[i + 1]))) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string ToLine(const Record& r) {
  std::string line(kMeasurement);
  line.append(",node=").append(EscapeTagValue(r.node));
  // The blank ends the tag set; later fields are joined by commas. The seen field is written for
  // every record, so the field set is not empty even without readings.
  char sep = ' ';
  ForEachStoredValue(r, [&](std::string_view key, double v) {
    line += sep;
    line.append(key) += '=';
    AppendFloatField(line, v);
    sep = ',';
  });
  line += ' ';
  line += std::to_string(r.ts);
  return line;
}

std::string ExpectedLine(std::string_view node, std::int64_t ts) {
  std::string line(kMeasurement);
  line.append(",node=").append(EscapeTagValue(node)).append(" ").append(kExpectedKey);
  line.append("=1 ").append(std::to_string(ts));
  return line;
}

std::string RefusedLine(std::string_view node, std::string_view reason, std::int64_t ts) {
  std::string line(kMeasurement);
  line.append(",node=").append(EscapeTagValue(node));
  line.append(",").append(kReasonKey).append("=").append(EscapeTagValue(reason));
  line.append(" ").append(kRefusedKey).append("=1 ").append(std::to_string(ts));
  return line;
}

std::string ToJson(const Record& r) {
  std::string out;
  out.append("{\"").append(kNodeKey).append("\":");
  base::AppendJsonString(out, r.node);
  AppendKey(out, kTsKey);
  base::AppendJsonInt(out, r.ts);
  // Not ForEachStoredValue, which would turn counters into doubles and add the seen field.
  ForEachReading(
      r,
      [&](std::string_view key, double v) {
        AppendKey(out, key);
        (void)base::AppendJsonDouble(out, v);  // finite: checked by ParseRecord
      },
      [&](std::string_view key, std::uint64_t v) {
        AppendKey(out, key);
        base::AppendJsonUint(out, v);
      });
  out += '}';
  return out;
}

}  // namespace harrowlark::payload
