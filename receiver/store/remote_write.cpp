/*
 * Turns a batch of points into the bytes of a protobuf WriteRequest, appended to one string.
 * AppendWriteRequest takes the four kinds of point in turn, has InOrder sort each kind by node and
 * time, and hands the values to AppendSeries or AppendInfoSeries. Protobuf puts a nested message's
 * length before its body, so both first add up sizes from the innermost message outwards and then
 * write the fields. Sizes and writes are separate code that must agree byte for byte: a field
 * added to one but not the other makes the request undecodable.
 */
#include "receiver/store/remote_write.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace harrowlark::receiver {
namespace {

// Field tags: field number << 3 | wire type (0 varint, 1 64-bit, 2 length
// delimited).
constexpr char kTimeSeries = 1 << 3 | 2;  // WriteRequest.timeseries
// Tags have meaning only inside their message, so the same byte, 10, opens a series, a label and a
// label's name. All are below 128, which is why the size sums count a tag as one byte.
constexpr char kLabel = 1 << 3 | 2;       // TimeSeries.labels
constexpr char kSample = 2 << 3 | 2;      // TimeSeries.samples
constexpr char kLabelName = 1 << 3 | 2;   // Label.name
constexpr char kLabelValue = 2 << 3 | 2;  // Label.value
constexpr char kValue = 1 << 3 | 1;       // Sample.value, a double
constexpr char kTimestamp = 2 << 3 | 0;   // Sample.timestamp, an int64

constexpr std::string_view kNameLabel = "__name__";
constexpr std::string_view kPrefix = "harrowlark_";

// Must count just what AppendVarint writes: one byte for each seven bits, and one for 0. 127 takes
// one byte, 200 takes two, and a negative timestamp, cast to unsigned, takes ten.
std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits: seven of v and the flag that more follow. 300 goes out as
    // 0xac 0x02.
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::size_t StringFieldSize(std::size_t n) { return 1 + VarintSize(n) + n; }

void AppendStringField(std::string& out, char tag, std::string_view s) {
  out += tag;
  AppendVarint(out, s.size());
  out.append(s);
}

// The label's body only; the callers add its own tag and length.
std::size_t LabelSize(std::size_t name, std::size_t value) {
  return StringFieldSize(name) + StringFieldSize(value);
}

struct LabelView {
  std::string_view name, value;
};

// One TimeSeries of one sample: {__name__="harrowlark_<key>", node="..."}
// and extra, if its name is given. Remote write wants the labels sorted by
// name: extra's must sort after "node".
void AppendSeries(std::string& out, std::string_view key, std::string_view node, double value,
                  std::int64_t ts_ms, LabelView extra = {}) {
  const std::size_t name_label = LabelSize(kNameLabel.size(), kPrefix.size() + key.size());
  const std::size_t node_label = LabelSize(payload::kNodeKey.size(), node.size());
  // 0 doubles as the mark for no extra label: a label with a name never has size 0, even if its
  // value is empty.
  const std::size_t extra_label =
      extra.name.empty() ? 0 : LabelSize(extra.name.size(), extra.value.size());
  const auto ts = static_cast<std::uint64_t>(ts_ms);
  const std::size_t sample = 1 + 8 + 1 + VarintSize(ts);
  // For key "cpu", node "db" and 1000 ms: labels of 26 and 10 bytes and a sample of 12, each with
  // a tag and a one-byte length, make 28 + 12 + 14 = 54.
  std::size_t series = 1 + VarintSize(name_label) + name_label + 1 + VarintSize(node_label) +
                       node_label + 1 + VarintSize(sample) + sample;
  if (extra_label > 0) series += 1 + VarintSize(extra_label) + extra_label;
  out += kTimeSeries;
  AppendVarint(out, series);

  out += kLabel;
  AppendVarint(out, name_label);
  AppendStringField(out, kLabelName, kNameLabel);
  // Not AppendStringField, as the value is in two pieces: one length covers both, and no joined
  // string is built.
  out += kLabelValue;
  AppendVarint(out, kPrefix.size() + key.size());
  out.append(kPrefix).append(key);

  out += kLabel;
  AppendVarint(out, node_label);
  AppendStringField(out, kLabelName, payload::kNodeKey);
  AppendStringField(out, kLabelValue, node);

  if (extra_label > 0) {
    out += kLabel;
    AppendVarint(out, extra_label);
    AppendStringField(out, kLabelName, extra.name);
    AppendStringField(out, kLabelValue, extra.value);
  }

  out += kSample;
  AppendVarint(out, sample);
  out += kValue;
  // A double goes as its 8 bytes, little-endian.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // Shifting gives this byte order on any host: 1.0 goes as six zero bytes, then 0xf0 0x3f.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
  out += kTimestamp;
  AppendVarint(out, ts);
}

// One TimeSeries of one sample of harrowlark_node_info, labelled with node
// and labels, all sorted by name as remote write wants them ("__name__" does
// not always come first: an upper-case name sorts before it).
void AppendInfoSeries(std::string& out, const InfoPoint& info) {
  std::string name(kPrefix);
  name.append(payload::kNodeInfoKey);
  // Copies, since the two added labels must be sorted in among the point's own, and info is const.
  std::vector<Label> labels;
  labels.reserve(info.labels.size() + 2);
  for (const Label& l : info.labels) labels.push_back({l.name, l.value});
  labels.push_back({std::string(kNameLabel), std::move(name)});
  labels.push_back({std::string(payload::kNodeKey), info.node});
  std::ranges::sort(labels, {}, &Label::name);
  const auto ts = static_cast<std::uint64_t>(info.ts * 1000);
  const std::size_t sample = 1 + 8 + 1 + VarintSize(ts);
  std::size_t series = 1 + VarintSize(sample) + sample;
  for (const Label& l : labels) {
    const std::size_t n = LabelSize(l.name.size(), l.value.size());
    series += 1 + VarintSize(n) + n;
  }
  out += kTimeSeries;
  AppendVarint(out, series);
  for (const Label& l : labels) {
    out += kLabel;
    AppendVarint(out, LabelSize(l.name.size(), l.value.size()));
    AppendStringField(out, kLabelName, l.name);
    AppendStringField(out, kLabelValue, l.value);
  }
  out += kSample;
  AppendVarint(out, sample);
  out += kValue;
  const auto bits = std::bit_cast<std::uint64_t>(1.0);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
  out += kTimestamp;
  AppendVarint(out, ts);
}

template <typename T>
bool ByNodeThenTs(const T& a, const T& b) {
  const int c = a.node.compare(b.node);
  return c != 0 ? c < 0 : a.ts < b.ts;
}

// The items of span in node and time order, each with its position, which
// decides between equals: a stable order without std::stable_sort, whose
// temporary buffer this standard library marks deprecated.
template <typename T>
std::vector<std::pair<const T*, std::size_t>> InOrder(std::span<const T* const> span) {
  std::vector<std::pair<const T*, std::size_t>> items;
  items.reserve(span.size());
  for (std::size_t i = 0; i < span.size(); ++i) items.emplace_back(span[i], i);
  const auto before = [](const auto& a, const auto& b) {
    if (ByNodeThenTs(*a.first, *b.first)) return true;
    if (ByNodeThenTs(*b.first, *a.first)) return false;
    return a.second < b.second;
  };
  // Input already in order costs one pass and no sort.
  if (!std::ranges::is_sorted(items, before)) std::ranges::sort(items, before);
  return items;
}

}  // namespace

// Adds to out without clearing it. Points hold seconds, so each ts is multiplied by 1000, and the
// product must still fit its integer type.
void AppendWriteRequest(const Points& points, std::string& out) {
  for (const auto& [r, _] : InOrder(points.records)) {
    payload::ForEachStoredValue(*r, [&](std::string_view key, double v) {
      AppendSeries(out, key, r->node, v, r->ts * 1000);
    });
  }
  std::vector<const ExpectedPoint*> expected;
  for (const ExpectedPoint& e : points.expected) expected.push_back(&e);
  for (const auto& [e, _] : InOrder(std::span<const ExpectedPoint* const>(expected))) {
    AppendSeries(out, payload::kExpectedKey, e->node, 1, e->ts * 1000);
  }
  std::vector<const RefusedPoint*> refused;
  for (const RefusedPoint& r : points.refused) refused.push_back(&r);
  for (const auto& [r, _] : InOrder(std::span<const RefusedPoint* const>(refused))) {
    // "reason" sorts after "node", as AppendSeries needs of an extra label.
    AppendSeries(out, payload::kRefusedKey, r->node, 1, r->ts * 1000,
                 {payload::kReasonKey, r->reason});
  }
  std::vector<const InfoPoint*> info;
  for (const InfoPoint& i : points.info) info.push_back(&i);
  for (const auto& [i, _] : InOrder(std::span<const InfoPoint* const>(info))) {
    AppendInfoSeries(out, *i);
  }
}

}  // namespace harrowlark::receiver
