// Random records through the agent's payload writer: the text parses back to
// the same values, with the zero readings left out, or encoding fails, and
// only for a value that is not a number or infinite. The gateway's parser
// takes every body whose values lie in its ranges, and reads the same record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/utf8.h"
#include "internal/payload/payload.h"

namespace {

template <typename T>
T Take(const std::uint8_t*& data, std::size_t& size) {
  T v{};
  const std::size_t n = std::min(size, sizeof v);
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

// What a JSON reader makes of s: invalid bytes become U+FFFD.
std::string Sanitized(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto r = harrowlark::base::DecodeRune(s);
    if (r.code == harrowlark::base::kInvalidRune) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowlark::collector::Metrics m;
  m.Timestamp = Take<std::int64_t>(data, size);
  m.CPUPercent = Take<double>(data, size);
  m.RAMPercent = Take<double>(data, size);
  m.DiskPercent = Take<double>(data, size);
  m.NetRxBytes = Take<std::uint64_t>(data, size);
  m.NetTxBytes = Take<std::uint64_t>(data, size);
  m.NodeName.assign(reinterpret_cast<const char*>(data), size);

  const auto payload = harrowlark::payload::EncodePayload(m);
  const bool encodable =
      std::isfinite(m.CPUPercent) && std::isfinite(m.RAMPercent) && std::isfinite(m.DiskPercent);
  if (!payload) {
    if (encodable) std::abort();
    return 0;
  }
  if (!encodable) std::abort();

  const auto doc = nlohmann::ordered_json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) std::abort();
  if (doc.at("node") != Sanitized(m.NodeName) || doc.at("ts") != m.Timestamp) std::abort();
  auto check_double = [&](const char* key, double v) {
    if (v == 0) {
      if (doc.contains(key)) std::abort();
    } else if (!doc.contains(key) || doc.at(key).get<double>() != v) {
      std::abort();
    }
  };
  auto check_uint = [&](const char* key, std::uint64_t v) {
    if (v == 0) {
      if (doc.contains(key)) std::abort();
    } else if (!doc.contains(key) || doc.at(key).get<std::uint64_t>() != v) {
      std::abort();
    }
  };
  check_double("cpu", m.CPUPercent);
  check_double("ram", m.RAMPercent);
  check_double("disk", m.DiskPercent);
  check_uint("net_rx_total", m.NetRxBytes);
  check_uint("net_tx_total", m.NetTxBytes);
  if (payload->find_first_of("<>&\n") != std::string::npos) std::abort();

  namespace pl = harrowlark::payload;
  const std::string node = Sanitized(m.NodeName);
  const auto percent_in_range = [](double v) { return v >= 0 && v <= 100; };
  if (pl::CheckNodeName(node) || m.Timestamp < 0 || m.Timestamp > pl::kMaxTimestamp ||
      !percent_in_range(m.CPUPercent) || !percent_in_range(m.RAMPercent) ||
      !percent_in_range(m.DiskPercent)) {
    return 0;  // the gateway answers 400, and rightly
  }
  const auto record = pl::ParseRecord(*payload);
  if (!record || record->node != node || record->ts != m.Timestamp) std::abort();
  for (const auto& p : pl::kPercents) {
    const double v = m.*p.in_metrics;
    const auto& got = *record.*p.in_record;
    if (got.value_or(0) != v || got.has_value() != (v != 0)) std::abort();
  }
  for (const auto& c : pl::kCounters) {
    if ((*record.*c.in_record).value_or(0) != m.*c.in_metrics) std::abort();
  }
  return 0;
}
