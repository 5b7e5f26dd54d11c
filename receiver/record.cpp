/*
 * Turns a posted body into a Record, and a Record into text for a store or for printing.
 * ParseRecord does the checking and returns at the first fault it meets. ToLine and ToJson check
 * nothing themselves and count on a record that has passed. Both walk the readings through
 * ForEachReading, so their order is the same whatever order the body had.
 */
#include "receiver/record.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/json_writer.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace harrowlark::receiver {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kMaxCounter = std::numeric_limits<std::int64_t>::max();

std::string Quoted(std::string_view key) {
  // Keys come from outside: keep the answer short whatever was sent.
  constexpr std::size_t kShown = 64;
  // The dots stand outside the quotes, so a shortened key cannot be mistaken for one that ends in
  // dots.
  return key.size() <= kShown ? base::Quote(key) : base::Quote(key.substr(0, kShown)) + "...";
}

base::Result<double> Percent(const Json& v, std::string_view key) {
  // Whole and fractional numbers both pass, and so do the bounds 0 and 100. Null and strings fall
  // through to the error.
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d >= 0 && d <= 100) return d;
  }
  return base::Fail(Quoted(key) + " must be a number from 0 to 100");
}

// A byte counter travels as an integer field, which the protocol holds in a
// signed 64-bit integer: larger values could not be written.
base::Result<std::int64_t> Counter(const Json& v, std::string_view key) {
  // The JSON library stores a whole number without a sign as unsigned. So -1 (signed), 1.0 (a
  // double) and 2^64 (too large, read as a double) fail the first test, while 2^63 passes it and
  // fails the second.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxCounter)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return base::Fail(Quoted(key) + " must be an integer from 0 to " + std::to_string(kMaxCounter));
}

void AppendDouble(std::string& out, double v) {
  // Without a precision to_chars writes the shortest text that reads back as the same double: 12.5
  // stays 12.5 and 0.000001 becomes 1e-06. That takes at most 24 characters, so the buffer is
  // large enough.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Calls on_double, then on_int, for each reading present, in the agent's
// key order.
template <typename OnDouble, typename OnInt>
void ForEachReading(const Record& r, OnDouble on_double, OnInt on_int) {
  if (r.cpu) on_double("cpu", *r.cpu);
  if (r.ram) on_double("ram", *r.ram);
  if (r.disk) on_double("disk", *r.disk);
  if (r.net_rx_total) on_int("net_rx_total", *r.net_rx_total);
  if (r.net_tx_total) on_int("net_tx_total", *r.net_tx_total);
}

}  // namespace

base::Result<Record> ParseRecord(std::string_view body) {
  // The DOM keeps the last of two equal keys; a record that says two things
  // is refused instead.
  std::set<std::string> keys;
  std::string duplicate;
  const Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means the keys of the outermost object. Nested keys need no check, because no known
    // key accepts an object or array. The insert stands last so that it runs for those keys alone.
    if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty() &&
        !keys.insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    // Returning false would drop the value from the document.
    return true;
  };
  const Json doc = Json::parse(body, on_event, /*allow_exceptions=*/false);
  // This comes first because the callback may have noted a duplicate before the syntax error was
  // reached.
  if (doc.is_discarded()) return base::Fail("body is not valid JSON");
  if (!doc.is_object()) return base::Fail("body is not a JSON object");
  if (!duplicate.empty()) return base::Fail("duplicate key " + Quoted(duplicate));

  Record r;
  bool have_node = false;
  // A ts of 0 is valid, so the default value cannot show that the key was missing.
  bool have_ts = false;
  // The library keeps keys sorted, so with both "ram" and "cpu" bad the answer names "cpu",
  // whichever was sent first.
  for (const auto& [key, v] : doc.items()) {
    if (key == "node") {
      if (!v.is_string()) return base::Fail("\"node\" must be a string");
      r.node = v.get<std::string>();
      if (auto why = CheckNodeName(r.node)) return base::Fail("\"node\" " + *why);
      have_node = true;
    } else if (key == "ts") {
      // Negative integers are is_number_integer() but not unsigned.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxTimestamp) {
        return base::Fail("\"ts\" must be an integer number of seconds from 0 to " +
                          std::to_string(kMaxTimestamp));
      }
      r.ts = v.get<std::int64_t>();
      have_ts = true;
    } else if (key == "cpu" || key == "ram" || key == "disk") {
      // The three fields have one type, so the conditional below yields the field itself and can
      // be assigned to.
      auto p = Percent(v, key);
      if (!p) return base::Fail(p.error());
      (key == "cpu" ? r.cpu : key == "ram" ? r.ram : r.disk) = *p;
    } else if (key == "net_rx_total" || key == "net_tx_total") {
      auto c = Counter(v, key);
      if (!c) return base::Fail(c.error());
      (key == "net_rx_total" ? r.net_rx_total : r.net_tx_total) = *c;
    } else {
      return base::Fail("unknown key " + Quoted(key));
    }
  }
  if (!have_node) return base::Fail("\"node\" is missing");
  if (!have_ts) return base::Fail("\"ts\" is missing");
  return r;
}

std::optional<std::string> CheckNodeName(std::string_view node) {
  if (node.empty()) return "must not be empty";
  if (node.size() > kMaxNodeBytes) {
    return "is longer than " + std::to_string(kMaxNodeBytes) + " bytes";
  }
  for (std::size_t i = 0; i < node.size();) {
    const base::Rune r = base::DecodeRune(node.substr(i));
    if (r.code == base::kInvalidRune) return "is not valid UTF-8";
    // The test is on decoded characters, not bytes: U+00C5 is stored as C3 85, and a search for
    // bytes from 80 to 9F would refuse it.
    if (r.code < 0x20 || (r.code >= 0x7f && r.code <= 0x9f) || r.code == 0x2028 ||
        r.code == 0x2029) {
      return "holds a control character";
    }
    i += r.size;
  }
  return std::nullopt;
}

std::string EscapeTagValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (const char c : value) {
    // The backslash needs escaping too: a name ending in one would otherwise escape the blank that
    // ends the tag set.
    if (c == ',' || c == ' ' || c == '=' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string ToLine(const Record& r) {
  std::string line = "harrowlark,node=" + EscapeTagValue(r.node);
  // A blank parts the tags from the first field and commas part the rest, as in "
  // cpu=12.5,disk=63.25". Whichever reading comes first uses up the blank.
  char sep = ' ';
  ForEachReading(
      r,
      [&](std::string_view name, double v) {
        line += sep + std::string(name) + '=';
        AppendDouble(line, v);
        sep = ',';
      },
      [&](std::string_view name, std::int64_t v) {
        // The "i" marks an integer field. Without it the store would read the counter as a float
        // and lose digits above 2^53.
        line += sep + std::string(name) + '=' + std::to_string(v) + 'i';
        sep = ',';
      });
  line += ' ';
  line += std::to_string(r.ts);
  return line;
}

std::string ToJson(const Record& r) {
  std::string out = "{\"node\":";
  base::AppendJsonString(out, r.node);
  out += ",\"ts\":";
  base::AppendJsonInt(out, r.ts);
  // "node" and "ts" are already written, so each reading can simply begin with a comma.
  ForEachReading(
      r,
      [&](std::string_view name, double v) {
        out += ",\"" + std::string(name) + "\":";
        (void)base::AppendJsonDouble(out, v);  // finite: checked by ParseRecord
      },
      [&](std::string_view name, std::int64_t v) {
        out += ",\"" + std::string(name) + "\":";
        base::AppendJsonInt(out, v);
      });
  out += '}';
  return out;
}

}  // namespace harrowlark::receiver
