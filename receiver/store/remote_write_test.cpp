#include "receiver/store/remote_write.h"

#include <fcntl.h>

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

namespace harrowlark::receiver {
namespace {

using payload::Record;

// bytes as protoc decodes them into a WriteRequest, in its text format.
std::string Decode(const std::string& bytes) {
  const std::string protoc = testing::FindProgram("protoc");
  if (protoc.empty()) {
    ADD_FAILURE() << "protoc not found (scripts/deps installs protobuf-compiler)";
    return "";
  }
  testing::TempDir dir;
  const base::Fd in(open(dir.Write("request", bytes).c_str(), O_RDONLY | O_CLOEXEC));
  const std::string proto_dir = std::string(HARROWLARK_SOURCE_DIR) + "/testdata/remote_write";
  const auto r = testing::RunProcess(
      {protoc, "--proto_path=" + proto_dir, "--decode=prometheus.WriteRequest", "remote.proto"},
      {.in = in.get()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string Encode(const std::vector<Record>& records,
                   const std::vector<ExpectedPoint>& expected = {},
                   const std::vector<RefusedPoint>& refused = {}) {
  std::vector<const Record*> ptrs;
  for (const Record& r : records) ptrs.push_back(&r);
  std::string out;
  AppendWriteRequest({.records = ptrs, .expected = expected, .refused = refused}, out);
  return out;
}

// One series of one sample in protoc's text format, which leaves out a
// field at its default (a value or timestamp of 0).
std::string Series(std::string_view key, std::string_view node, std::string_view value,
                   std::string_view ts_ms, std::string_view reason = "") {
  return "timeseries {\n  labels {\n    name: \"__name__\"\n    value: \"harrowlark_" +
         std::string(key) + "\"\n  }\n  labels {\n    name: \"node\"\n    value: \"" +
         std::string(node) + "\"\n  }\n" +
         (reason.empty() ? ""
                         : "  labels {\n    name: \"reason\"\n    value: \"" + std::string(reason) +
                               "\"\n  }\n") +
         "  samples {\n" + (value == "0" ? "" : "    value: " + std::string(value) + "\n") +
         (ts_ms == "0" ? "" : "    timestamp: " + std::string(ts_ms) + "\n") + "  }\n}\n";
}

// The hand-written encoding as protobuf's own decoder reads it: every value
// the store keeps (the seen value last), at the edges of their ranges, names
// of every length class, records ordered by node and then time whatever
// order they came in, the expected points after them, and the refused ones
// last, their reason label after the node's.
TEST(RemoteWriteTest, ProtocDecodesEveryValueLabelAndTimestamp) {
  const std::string long_node(200, 'n');  // a length of two varint bytes
  const std::vector<Record> records = {
      {.node = "web-01",
       .ts = payload::kMaxTimestamp,
       .cpu = 100,
       .ram = 5e-324,
       .disk = 0,
       .net_rx_total = std::numeric_limits<std::uint64_t>::max(),
       .net_tx_total = (std::uint64_t{1} << 53) + 1},
      {.node = "db", .ts = 1700000000},
      {.node = "web-01", .ts = 1, .cpu = 12.5},
      {.node = long_node, .ts = 0, .ram = 1e-9},
  };
  const std::string want =
      Series("seen", "db", "1700000000", "1700000000000") + Series("ram", long_node, "1e-09", "0") +
      Series("seen", long_node, "0", "0") + Series("cpu", "web-01", "12.5", "1000") +
      Series("seen", "web-01", "1", "1000") + Series("cpu", "web-01", "100", "9223372036000") +
      Series("ram", "web-01", "4.94065645841247e-324", "9223372036000") +
      Series("disk", "web-01", "0", "9223372036000") +
      Series("net_rx_total", "web-01", "1.8446744073709552e+19", "9223372036000") +
      Series("net_tx_total", "web-01", "9007199254740992", "9223372036000") +
      Series("seen", "web-01", "9223372036", "9223372036000") +
      Series("expected", "a", "1", "1700000010000") +
      Series("expected", "b", "1", "1700000010000") +
      Series("refused", long_node, "1", "1700000010000", "clock") +
      Series("refused", "web-01", "1", "1700000010000", "clock");
  EXPECT_EQ(Decode(Encode(records, {{"b", 1700000010}, {"a", 1700000010}},
                          {{"web-01", "clock", 1700000010}, {long_node, "clock", 1700000010}})),
            want);
}

// Every length a node name may have, so that each length field crosses its
// varint's one-byte boundary somewhere, and timestamps across theirs.
TEST(RemoteWriteTest, EveryNodeLengthAndTimestampSizeDecodes) {
  std::vector<Record> records;
  std::string want;
  for (std::size_t n = 1; n <= payload::kMaxNodeBytes; ++n) {
    const std::int64_t ts = static_cast<std::int64_t>(n * n * n * n);  // up to 4.2e9
    records.push_back({.node = std::string(n, 'x'), .ts = ts});
    want += Series("seen", records.back().node, std::to_string(ts), std::to_string(ts * 1000));
  }
  EXPECT_EQ(Decode(Encode(records)), want);
}

// The node name goes as it is, UTF-8 and all: remote write needs no escapes.
TEST(RemoteWriteTest, NodeNamesNeedNoEscaping) {
  const std::string node = "db,rack=7\\eu \xe2\x82\xac";
  const std::string decoded = Decode(Encode({{.node = node, .ts = 5}}));
  EXPECT_THAT(decoded, ::testing::HasSubstr(R"(value: "db,rack=7\\eu \342\202\254")"));
}

// The info series: every label sorted by name, as Prometheus checks them on
// the way in; "__name__" after an upper-case name, the longest value a
// tokens file allows crossing a length's one-byte varint boundary; points
// in node order whatever order they came in.
TEST(RemoteWriteTest, InfoSeriesCarryEveryLabelSorted) {
  const std::string long_value(128, 'v');
  const std::vector<InfoPoint> info = {
      {"web-01", {{"Zone", "fra 1"}, {"env", long_value}, {"role", "a\"b"}}, 1700000010},
      {"db", {}, 1700000010},
  };
  std::string bytes;
  AppendWriteRequest({.info = info}, bytes);
  const auto label = [](std::string_view name, std::string_view value) {
    return "  labels {\n    name: \"" + std::string(name) + "\"\n    value: \"" +
           std::string(value) + "\"\n  }\n";
  };
  const std::string sample = "  samples {\n    value: 1\n    timestamp: 1700000010000\n  }\n}\n";
  const std::string want =
      "timeseries {\n" + label("__name__", "harrowlark_node_info") + label("node", "db") + sample +
      "timeseries {\n" + label("Zone", "fra 1") + label("__name__", "harrowlark_node_info") +
      label("env", long_value) + label("node", "web-01") + label("role", "a\\\"b") + sample;
  EXPECT_EQ(Decode(bytes), want);
}

}  // namespace
}  // namespace harrowlark::receiver
