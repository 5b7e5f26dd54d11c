// The gateway's side: reading a body strictly, and the checks on its values.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/payload/payload.h"

namespace harrowlark::payload {
namespace {

using Json = nlohmann::json;

std::string Quoted(std::string_view key) {
  // Keys come from outside: keep the answer short whatever was sent.
  constexpr std::size_t kShown = 64;
  return key.size() <= kShown ? base::Quote(key) : base::Quote(key.substr(0, kShown)) + "...";
}

base::Result<double> Percent(const Json& v, std::string_view key) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d >= 0 && d <= 100) return d;
  }
  return base::Fail(Quoted(key) + " must be a number from 0 to 100");
}

// The JSON reader keeps a whole number from 0 to 2^64-1 as unsigned; a
// negative one is signed, and a larger one, or one written with a point or
// an exponent, is a float.
base::Result<std::uint64_t> Counter(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return base::Fail(Quoted(key) + " must be an integer from 0 to " +
                    std::to_string(std::numeric_limits<std::uint64_t>::max()));
}

template <typename T>
const Reading<T>* Find(std::span<const Reading<T>> readings, std::string_view key) {
  for (const auto& r : readings) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

}  // namespace

base::Result<Record> ParseRecord(std::string_view body) {
  // The DOM keeps the last of two equal keys; a record that says two things
  // is refused instead.
  std::set<std::string> keys;
  std::string duplicate;
  const Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty() &&
        !keys.insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  const Json doc = Json::parse(body, on_event, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("body is not valid JSON");
  if (!doc.is_object()) return base::Fail("body is not a JSON object");
  if (!duplicate.empty()) return base::Fail("duplicate key " + Quoted(duplicate));

  Record r;
  bool have_node = false;
  bool have_ts = false;
  for (const auto& [key, v] : doc.items()) {
    if (key == kNodeKey) {
      if (!v.is_string()) return base::Fail("\"node\" must be a string");
      r.node = v.get<std::string>();
      if (auto why = CheckNodeName(r.node)) return base::Fail("\"node\" " + *why);
      have_node = true;
    } else if (key == kTsKey) {
      // Negative integers are is_number_integer() but not unsigned.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxTimestamp) {
        return base::Fail("\"ts\" must be an integer number of seconds from 0 to " +
                          std::to_string(kMaxTimestamp));
      }
      r.ts = v.get<std::int64_t>();
      have_ts = true;
    } else if (const auto* p = Find<double>(kPercents, key)) {
      auto value = Percent(v, key);
      if (!value) return base::Fail(value.error());
      r.*p->in_record = *value;
    } else if (const auto* c = Find<std::uint64_t>(kCounters, key)) {
      auto value = Counter(v, key);
      if (!value) return base::Fail(value.error());
      r.*c->in_record = *value;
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
    if (r.code < 0x20 || (r.code >= 0x7f && r.code <= 0x9f) || r.code == 0x2028 ||
        r.code == 0x2029) {
      return "holds a control character";
    }
    i += r.size;
  }
  return std::nullopt;
}

base::Result<void> CheckTimestampWindow(std::int64_t ts, std::int64_t now, std::int64_t max_age_sec,
                                        std::int64_t max_ahead_sec) {
  // The distance in unsigned arithmetic: it cannot overflow, whatever the
  // two times are.
  const auto distance = [](std::int64_t later, std::int64_t earlier) {
    return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
  };
  if (ts < now && distance(now, ts) > static_cast<std::uint64_t>(max_age_sec)) {
    return base::Fail("\"ts\" is " + std::to_string(distance(now, ts)) +
                      " s behind the gateway's clock (at most " + std::to_string(max_age_sec) +
                      " s)");
  }
  if (ts > now && distance(ts, now) > static_cast<std::uint64_t>(max_ahead_sec)) {
    return base::Fail("\"ts\" is " + std::to_string(distance(ts, now)) +
                      " s ahead of the gateway's clock (at most " + std::to_string(max_ahead_sec) +
                      " s)");
  }
  return {};
}

}  // namespace harrowlark::payload
