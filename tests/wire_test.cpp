// The record on the wire from end to end: bodies as the agent encodes them,
// with readings at the edges of every range the agent can send, through the
// gateway binary into the two kinds of line-protocol store it serves,
// VictoriaMetrics and InfluxDB 1.x. Each store must take every record and
// give back the node and the float64 each reading became on the line.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/collector/metrics.h"
#include "internal/payload/payload.h"
#include "tests/support/gateway.h"
#include "tests/support/influxdb.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark {
namespace {

using collector::Metrics;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPast53Bits = (std::uint64_t{1} << 53) + 1;

// The stores keep recent samples only: records carry the present time.
const std::int64_t kNow = std::time(nullptr);

// 85 three-byte characters: the longest name the gateway takes.
std::string LongestUtf8Name() {
  std::string name;
  for (int i = 0; i < 85; ++i) name += "\xe2\x82\xac";  // U+20AC
  return name;
}

// One gateway writing into store, with a token for each node.
class Gateway {
 public:
  Gateway(const std::vector<std::string>& nodes, const std::string& store_url)
      : gateway_({"--store", store_url}, Tokens(nodes)) {}

  // Posts m as the agent encodes it, with its node's token, and expects
  // 200: the gateway's answer once the store holds the record.
  void Store(const Metrics& m) const {
    const auto body = payload::EncodePayload(m);
    ASSERT_TRUE(body) << body.error().Text();
    const std::string response = gateway_.Post(*body, TokenOf(m.NodeName));
    EXPECT_EQ(testing::StatusOf(response), 200) << *body << "\n" << response;
  }

  int port() const { return gateway_.port(); }

 private:
  static std::string TokenOf(const std::string& node) {
    return "wire-token-" + std::to_string(std::hash<std::string>{}(node)) + "-0123456789";
  }
  static std::vector<testing::NodeToken> Tokens(const std::vector<std::string>& nodes) {
    std::vector<testing::NodeToken> tokens;
    for (const std::string& n : nodes) tokens.push_back({n, TokenOf(n)});
    return tokens;
  }

  testing::Gateway gateway_;
};

using Readings = std::map<std::pair<std::string, std::string>, double>;  // (node, key) -> value

// What a store must hold for these records: every reading the agent sent
// (not the zero ones, which it leaves out), as the nearest float64.
Readings Sent(const std::vector<Metrics>& records) {
  Readings want;
  for (const Metrics& m : records) {
    for (const auto& p : payload::kPercents) {
      if (m.*p.in_metrics != 0) want[{m.NodeName, std::string(p.key)}] = m.*p.in_metrics;
    }
    for (const auto& c : payload::kCounters) {
      if (m.*c.in_metrics != 0) {
        want[{m.NodeName, std::string(c.key)}] = static_cast<double>(m.*c.in_metrics);
      }
    }
    // Every record says when its node reported.
    want[{m.NodeName, std::string(payload::kSeenKey)}] = static_cast<double>(m.Timestamp);
  }
  return want;
}

// Every sample in VictoriaMetrics' export, which must all be at kNow.
Readings FromVictoriaMetrics(const std::vector<std::string>& exported) {
  Readings got;
  for (const std::string& line : exported) {
    const auto series = nlohmann::json::parse(line);
    const std::string name = series["metric"]["__name__"];
    EXPECT_THAT(series["timestamps"].get<std::vector<std::int64_t>>(),
                ::testing::ElementsAre(kNow * 1000))
        << line;
    got[{series["metric"]["node"], name.substr(std::string_view("harrowlark_").size())}] =
        series["values"][0].get<double>();
  }
  return got;
}

// Every value in an InfluxQL answer grouped by node, which must all be at
// kNow.
Readings FromInfluxDB(const std::string& answer) {
  Readings got;
  const auto doc = nlohmann::json::parse(answer);
  for (const auto& series : doc["results"][0]["series"]) {
    const auto& columns = series["columns"];
    for (const auto& row : series["values"]) {
      EXPECT_EQ(row[0], kNow) << answer;
      for (std::size_t i = 1; i < columns.size(); ++i) {
        if (!row[i].is_null()) got[{series["tags"]["node"], columns[i]}] = row[i].get<double>();
      }
    }
  }
  return got;
}

std::vector<std::pair<std::string, std::string>> Keys(const Readings& r) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [key, value] : r) keys.push_back(key);
  return keys;
}

TEST(WireTest, TheAgentsEdgeValuesReadBackFromBothStores) {
  const std::vector<Metrics> records = {
      {.NodeName = R"(db,rack=7\eu)",
       .Timestamp = kNow,
       .CPUPercent = 100,
       .RAMPercent = 1e-9,
       .DiskPercent = 5e-324,
       .NetRxBytes = kMaxCounter,
       .NetTxBytes = kPast53Bits},
      {.NodeName = LongestUtf8Name(),
       .Timestamp = kNow,
       .RAMPercent = 12.5,
       .DiskPercent = 100,
       .NetTxBytes = 1},
  };
  std::vector<std::string> nodes;
  for (const Metrics& m : records) nodes.push_back(m.NodeName);
  testing::VictoriaMetrics vm;
  testing::InfluxDB influx;
  Gateway to_vm(nodes, vm.WriteURL());
  Gateway to_influx(nodes, influx.WriteURL());
  ASSERT_NE(to_vm.port(), 0);
  ASSERT_NE(to_influx.port(), 0);
  for (const Metrics& m : records) {
    to_vm.Store(m);
    to_influx.Store(m);
  }
  const Readings want = Sent(records);

  const std::string answer = influx.Query(R"(SELECT * FROM harrowlark GROUP BY "node")");
  const Readings from_influx = FromInfluxDB(answer);
  EXPECT_EQ(from_influx, want) << answer;

  const auto exported = vm.WaitForSamples(R"({__name__=~"harrowlark_.*"})", want.size(), 20s);
  const Readings from_vm = FromVictoriaMetrics(exported);
  ASSERT_EQ(Keys(from_vm), Keys(want)) << ::testing::PrintToString(exported);
  for (const auto& [key, sent] : want) {
    SCOPED_TRACE(key.first + " " + key.second);
    const double got = from_vm.at(key);
    // VictoriaMetrics stores a value as a decimal, a 64-bit mantissa and a
    // power of ten: past 2^55 it keeps some 16 significant digits, and a
    // subnormal double comes back as 0. Its limits, not the line's, which
    // carried both exactly, as InfluxDB shows.
    if (sent > 0x1p55) {
      EXPECT_NEAR(got, sent, sent * 1e-15);
    } else if (sent < std::numeric_limits<double>::min()) {
      EXPECT_THAT(got, ::testing::AnyOf(0.0, sent));
    } else {
      EXPECT_EQ(got, sent);
    }
  }
}

// InfluxDB fixes a field's type at its first write and refuses another type
// after it: a counter small enough to look like an integer, then one past
// what an integer field holds, must both go in.
TEST(WireTest, InfluxDBTakesAHugeCounterAfterAWholeNumberOne) {
  testing::InfluxDB influx;
  Gateway gateway({"grow"}, influx.WriteURL());
  ASSERT_NE(gateway.port(), 0);
  gateway.Store({.NodeName = "grow", .Timestamp = kNow - 1, .NetRxBytes = 1024});
  gateway.Store({.NodeName = "grow", .Timestamp = kNow, .NetRxBytes = kMaxCounter});

  const std::string answer =
      influx.Query("SELECT net_rx_total FROM harrowlark WHERE \"node\" = 'grow'");
  const auto values = nlohmann::json::parse(answer)["results"][0]["series"][0]["values"];
  ASSERT_EQ(values.size(), 2u) << answer;
  EXPECT_EQ(values[0][0], kNow - 1);
  EXPECT_EQ(values[0][1].get<double>(), 1024.0);
  EXPECT_EQ(values[1][0], kNow);
  EXPECT_EQ(values[1][1].get<double>(), static_cast<double>(kMaxCounter));
  EXPECT_THAT(influx.Query("SHOW FIELD KEYS FROM harrowlark"),
              ::testing::HasSubstr(R"(["net_rx_total","float"])"));
}

}  // namespace
}  // namespace harrowlark
