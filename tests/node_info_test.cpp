// The nodes' labels end to end: a labelled tokens file -> the gateway ->
// harrowlark_node_info in Prometheus (remote write) and VictoriaMetrics (line
// protocol and remote write), read back through their query APIs; a relabel
// on SIGHUP, after which the README's join and the rules' way of taking the
// labels still answer, with the new labels alone, while the old series is
// still inside the store's look-back.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/connection.h"
#include "tests/support/gateway.h"
#include "tests/support/loopback.h"
#include "tests/support/prometheus.h"
#include "tests/support/victoria_metrics.h"
#include "tests/support/wait.h"

namespace harrowlark {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;
using testing::Gateway;
using Node = testing::NodeToken;

// The newest info series of each node: during a relabel the old one stands
// beside the new one for the store's look-back, stamped earlier.
constexpr std::string_view kLatestInfo =
    "(harrowlark_node_info unless (timestamp(harrowlark_node_info) < on(node) group_left "
    "max by (node) (timestamp(harrowlark_node_info))))";

// The values need escaping in line protocol and PromQL (quotes, backslash,
// comma, equals sign, blank is not allowed in the file), the names case.
const std::vector<Node> kNodes = {
    {"web-01", "info-token-web-01-0123456789", "env=prod role=web Zone=fra1"},
    {"db-01", "info-token-db-01-0123456789", R"(env=prod team=a,b=c\d"e")"},
    {"bare-01", "info-token-bare-01-0123456789", ""},
};

// The vector an instant query answers: each series' labels and value. An
// answer that is not "success" fails the test and gives none. nocache=1:
// VictoriaMetrics would answer from a cache of answers.
std::vector<std::pair<Labels, double>> Query(int port, std::string_view query) {
  // VictoriaMetrics searches what it holds in memory only once flushed;
  // Prometheus answers 404.
  testing::HttpExchange(port, "GET", "/internal/force_flush", "", "");
  const std::string response = testing::HttpExchange(
      port, "GET", "/api/v1/query?nocache=1&query=" + testing::PercentEncode(query), "", "");
  const auto doc = nlohmann::json::parse(testing::BodyOf(response), nullptr, false);
  if (doc.is_discarded() || doc.value("status", "") != "success") {
    ADD_FAILURE() << query << ": " << response;
    return {};
  }
  std::vector<std::pair<Labels, double>> out;
  for (const auto& r : doc["data"]["result"]) {
    out.emplace_back(r["metric"].template get<Labels>(),
                     std::stod(r["value"][1].template get<std::string>()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct StoreCase {
  std::string name;
  std::function<std::shared_ptr<testing::StoreServer>()> start;
  std::function<std::string(const testing::StoreServer&)> write_url;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

using Vector = std::vector<std::pair<Labels, double>>;
Vector Sorted(Vector v) {
  std::sort(v.begin(), v.end());
  return v;
}

class NodeInfoTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(NodeInfoTest, LabelsReachTheStoreAndARelabelBreaksNoJoin) {
  const auto store = GetParam().start();
  const int port = store->port();
  Gateway g({"--store", GetParam().write_url(*store), "--expected-every-sec", "1"}, kNodes);
  ASSERT_TRUE(g.started()) << g.Log();
  ASSERT_EQ(g.PostStatus(testing::Record("web-01", R"("cpu":12.5)"), kNodes[0].token), 200);
  ASSERT_EQ(g.PostStatus(testing::Record("bare-01", R"("cpu":3)"), kNodes[2].token), 200);

  const Labels web = {{"__name__", "harrowlark_node_info"},
                      {"node", "web-01"},
                      {"env", "prod"},
                      {"role", "web"},
                      {"Zone", "fra1"}};
  const Labels db = {{"__name__", "harrowlark_node_info"},
                     {"node", "db-01"},
                     {"env", "prod"},
                     {"team", R"(a,b=c\d"e")"}};
  const Labels bare = {{"__name__", "harrowlark_node_info"}, {"node", "bare-01"}};
  const Vector want = Sorted({{bare, 1}, {db, 1}, {web, 1}});
  ASSERT_TRUE(testing::WaitUntil([&] { return Query(port, "harrowlark_node_info") == want; }, 30s))
      << ::testing::PrintToString(Query(port, "harrowlark_node_info"));
  // A label value as a selector gives it back: escaped the same way in.
  EXPECT_EQ(Query(port, R"(harrowlark_node_info{team="a,b=c\\d\"e\""})").size(), 1u);
  // The readings keep their one label.
  EXPECT_EQ(Query(port, "harrowlark_cpu{node=\"web-01\"}"),
            Sorted({{{{"__name__", "harrowlark_cpu"}, {"node", "web-01"}}, 12.5}}));

  // Relabel web-01: its old series stays within the look-back, stamped
  // before the new one.
  {
    std::ofstream out(g.TokensFile(), std::ios::trunc);
    out << "web-01 " << kNodes[0].token << " env=staging role=web\n"
        << "db-01 " << kNodes[1].token << " " << kNodes[1].labels << "\n"
        << "bare-01 " << kNodes[2].token << "\n";
  }
  g.process().Signal(SIGHUP);
  ASSERT_TRUE(g.WaitForLog("tokens read again, 3 nodes", 10s)) << g.Log();
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return Query(port, R"(harrowlark_node_info{env="staging"})").size() == 1; }, 30s));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Query(port, std::string(kLatestInfo)).size() == 3; }, 30s));

  // The old series still stands (Prometheus looks back five minutes): a
  // plain one-side join would fail on it now.
  if (GetParam().name == "Prometheus") {
    EXPECT_EQ(Query(port, "harrowlark_node_info").size(), 4u);
  }
  const Labels staging = {{"__name__", "harrowlark_node_info"},
                          {"node", "web-01"},
                          {"env", "staging"},
                          {"role", "web"}};
  EXPECT_EQ(Query(port, std::string(kLatestInfo)), Sorted({{bare, 1}, {db, 1}, {staging, 1}}));
  // The README's join, on the newest info series: the new labels only.
  EXPECT_EQ(
      Query(port, "harrowlark_cpu * on(node) group_left(env, role) " + std::string(kLatestInfo)),
      Sorted({{{{"node", "bare-01"}}, 3},
              {{{"node", "web-01"}, {"env", "staging"}, {"role", "web"}}, 12.5}}));
  // The rules' way: every label of the node, none named; the one side is
  // the reading, so that no number of info series can fail it.
  const std::string reading = "last_over_time(harrowlark_cpu[5m])";
  EXPECT_EQ(Query(port, "(" + reading + " * on(node) group_right() " + std::string(kLatestInfo) +
                            ") or on(node) " + reading),
            Sorted({{{{"node", "bare-01"}}, 3},
                    {{{"node", "web-01"}, {"env", "staging"}, {"role", "web"}}, 12.5}}));
}

std::string PrometheusWriteURL(const testing::StoreServer& s) {
  return static_cast<const testing::Prometheus&>(s).WriteURL();
}

INSTANTIATE_TEST_SUITE_P(
    Stores, NodeInfoTest,
    ::testing::Values(StoreCase{"Prometheus",
                                [] { return std::make_shared<testing::Prometheus>(); },
                                PrometheusWriteURL},
                      StoreCase{"VictoriaMetricsLineProtocol",
                                [] { return std::make_shared<testing::VictoriaMetrics>(); },
                                [](const testing::StoreServer& s) {
                                  return static_cast<const testing::VictoriaMetrics&>(s).WriteURL();
                                }},
                      StoreCase{"VictoriaMetricsRemoteWrite",
                                [] { return std::make_shared<testing::VictoriaMetrics>(); },
                                [](const testing::StoreServer& s) {
                                  return "http://127.0.0.1:" + std::to_string(s.port()) +
                                         "/api/v1/write";
                                }}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace harrowlark
