#include "internal/sender/payload.h"

#include <string_view>

#include "internal/base/json_writer.h"

namespace harrowlark::sender {

using base::Error;

base::Result<std::string> EncodePayload(const collector::Metrics& m) {
  std::string out;
  // The fixed part and every number fit in 192 bytes; a name needing escapes
  // may still grow the buffer once.
  out.reserve(192 + m.NodeName.size());
  out += "{\"node\":";
  base::AppendJsonString(out, m.NodeName);
  out += ",\"ts\":";
  base::AppendJsonInt(out, m.Timestamp);
  const struct {
    std::string_view key;
    double value;
  } doubles[] = {{"cpu", m.CPUPercent}, {"ram", m.RAMPercent}, {"disk", m.DiskPercent}};
  for (const auto& d : doubles) {
    if (d.value == 0) continue;  // true for -0 too; false for NaN, which must fail
    out.append(",\"").append(d.key).append("\":");
    if (auto ok = base::AppendJsonDouble(out, d.value); !ok) {
      return base::Fail(Error::Wrap(d.key, ok.error()));
    }
  }
  const struct {
    std::string_view key;
    std::uint64_t value;
  } counters[] = {{"net_rx_total", m.NetRxBytes}, {"net_tx_total", m.NetTxBytes}};
  for (const auto& c : counters) {
    if (c.value == 0) continue;
    out.append(",\"").append(c.key).append("\":");
    base::AppendJsonUint(out, c.value);
  }
  out += '}';
  return out;
}

}  // namespace harrowlark::sender
