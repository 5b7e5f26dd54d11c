// Random bodies through the gateway's parser. A body it takes must come out
// whole on both of the gateway's ways on: its JSON line reads back as the
// same record, and its line of line protocol, read the way the stores read
// it, gives the node, every reading as a float and the time, nothing else.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/payload/payload.h"

namespace {

namespace pl = harrowlark::payload;

// The tag value at the start of line, ended by the first comma or blank
// that an even number of backslashes precedes, unescaped as VictoriaMetrics
// does: a backslash drops before a comma, blank, equals sign or backslash
// and stays before anything else. line is left after the value.
std::string TakeTagValue(std::string_view& line) {
  std::string value;
  std::size_t i = 0;
  for (; i < line.size() && line[i] != ' ' && line[i] != ','; ++i) {
    if (line[i] != '\\') {
      if (line[i] == '=') std::abort();  // an equals sign must come escaped
      value += line[i];
      continue;
    }
    if (i + 1 == line.size()) std::abort();
    const char next = line[++i];
    if (next != ',' && next != ' ' && next != '=' && next != '\\') value += '\\';
    value += next;
  }
  line.remove_prefix(i);
  return value;
}

// "key=value" at the start of line, the value a float without a suffix.
double TakeField(std::string_view& line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') {
    std::abort();
  }
  line.remove_prefix(key.size() + 1);
  double v = 0;
  const auto r = std::from_chars(line.data(), line.data() + line.size(), v);
  if (r.ec != std::errc() || r.ptr == line.data() + line.size() ||
      (*r.ptr != ',' && *r.ptr != ' ')) {
    std::abort();
  }
  line.remove_prefix(static_cast<std::size_t>(r.ptr - line.data()));
  return v;
}

void CheckLine(const pl::Record& r) {
  const std::string text = pl::ToLine(r);
  std::string_view line = text;
  constexpr std::string_view kHead = "harrowlark,node=";
  if (!line.starts_with(kHead)) std::abort();
  line.remove_prefix(kHead.size());
  if (TakeTagValue(line) != r.node || !line.starts_with(' ')) std::abort();
  char sep = ' ';
  const auto expect = [&](std::string_view key, double want) {
    if (line.empty() || line.front() != sep) std::abort();
    line.remove_prefix(1);
    if (TakeField(line, key) != want) std::abort();
    sep = ',';
  };
  for (const auto& p : pl::kPercents) {
    if (const auto& v = r.*p.in_record) expect(p.key, *v);
  }
  for (const auto& c : pl::kCounters) {
    if (const auto& v = r.*c.in_record) expect(c.key, static_cast<double>(*v));
  }
  expect(pl::kSeenKey, static_cast<double>(r.ts));
  if (line != " " + std::to_string(r.ts)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto r = pl::ParseRecord(body);
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  const std::string json = pl::ToJson(*r);
  if (json.find_first_of("<>&\n") != std::string::npos) std::abort();
  const auto again = pl::ParseRecord(json);
  if (!again || *again != *r || pl::ToJson(*again) != json) std::abort();
  CheckLine(*r);
  return 0;
}
