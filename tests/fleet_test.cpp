// A fleet end to end, every part a real process on 127.0.0.1: agents (the
// built binary, over the fixture proc tree) post over TLS and HTTP/2 to nginx
// running the front configuration the package ships, which spreads the
// records over two gateways, which write them into VictoriaMetrics.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_config.h"
#include "tests/support/agent_log.h"
#include "tests/support/gateway.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using testing::Gateway;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::NowSeconds;
using testing::Process;
using testing::TempDir;

const std::string kShippedFront =
    std::string(HARROWLARK_SOURCE_DIR) + "/packaging/harrowlark-receiver.nginx.conf";

using Node = testing::NodeToken;

// The last name needs escaping in line protocol (comma, equals sign,
// backslash) and must still come back from the store as it was.
const std::vector<Node> kNodes = {
    {"web-01", "fleet-token-web-01-0123456789"},
    {"web-02", "fleet-token-web-02-0123456789"},
    {R"(db,rack=7\eu)", "fleet-token-db-rack7-0123456789"},
};

// Runs each node's agent once, all at the same time, against url; each must
// deliver its record.
void RunAgentsOnce(const std::vector<Node>& nodes, const std::string& url,
                   const std::string& ca_file) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Process>> agents;
  for (const Node& n : nodes) {
    dirs.push_back(std::make_unique<TempDir>());
    const std::string file = dirs.back()->Write(
        "config.json",
        testing::AgentConfig{.node_name = n.node, .server_url = url, .token = n.token}.Json());
    agents.push_back(std::make_unique<Process>(
        std::vector<std::string>{HARROWLARK_BINARY, "-config", file, "-once"},
        testing::AgentOptions(std::string(HARROWLARK_SOURCE_DIR) + "/testdata/agent/proc",
                              {"SSL_CERT_FILE=" + ca_file})));
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const testing::ProcessResult r = agents[i]->Wait(seconds(60));
    EXPECT_EQ(r.exit_code, 0) << nodes[i].node << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("event=agent_send_ok attempt=1"));
  }
}

TEST(FleetTest, AgentsThroughNginxAndTwoGatewaysIntoTheStore) {
  testing::VictoriaMetrics store;
  Gateway a({"--store", store.WriteURL()}, kNodes);
  Gateway b({"--store", store.WriteURL()}, kNodes);
  ASSERT_TRUE(a.started() && b.started());
  auto front =
      std::make_unique<testing::GatewayFront>(kShippedFront, std::vector{a.port(), b.port()});

  // Two rounds in different seconds, so that each node's two records have
  // timestamps of their own.
  const std::int64_t first = NowSeconds();
  RunAgentsOnce(kNodes, front->URL(), front->ca().cert_file());
  const std::int64_t next = NowSeconds() + 1;
  while (NowSeconds() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunAgentsOnce(kNodes, front->URL(), front->ca().cert_file());
  const std::int64_t last = NowSeconds();

  const std::size_t records = 2 * kNodes.size();
  ASSERT_TRUE(front->nginx().WaitForLog(records, seconds(10)));
  for (const std::string& line : front->nginx().AccessLog()) {
    EXPECT_THAT(line, ::testing::EndsWith(" HTTP/2.0 POST /api/ingest 200"));
  }

  // nginx spread the records: both gateways took some, and together all.
  const double took_a = a.Metric("harrowlark_receiver_records_accepted_total");
  const double took_b = b.Metric("harrowlark_receiver_records_accepted_total");
  EXPECT_GT(took_a, 0);
  EXPECT_GT(took_b, 0);
  EXPECT_EQ(took_a + took_b, static_cast<double>(records));

  // Every node's readings, each exactly once per record, as the fixture has
  // them; the CPU reading is zero over the fixture, so the agent left it out
  // and so must the store.
  const std::vector<std::string> exported = store.Export(R"({__name__=~"harrowlark_.*"})");
  std::map<std::string, std::map<std::string, nlohmann::json>> by_node;
  for (const std::string& line : exported) {
    const auto series = nlohmann::json::parse(line);
    by_node[series["metric"]["node"]][series["metric"]["__name__"]] = series;
  }
  ASSERT_EQ(by_node.size(), kNodes.size()) << ::testing::PrintToString(exported);
  for (const Node& n : kNodes) {
    SCOPED_TRACE(n.node);
    const auto& metrics = by_node[n.node];
    std::set<std::string> names;
    for (const auto& [name, series] : metrics) names.insert(name);
    EXPECT_THAT(names, ElementsAre("harrowlark_net_rx_total", "harrowlark_net_tx_total",
                                   "harrowlark_ram", "harrowlark_seen"));
    const std::map<std::string, double> want = {{"harrowlark_ram", 50},
                                                {"harrowlark_net_rx_total", 1100},
                                                {"harrowlark_net_tx_total", 1200}};
    for (const auto& [name, value] : want) {
      if (!metrics.contains(name)) continue;
      const auto& series = metrics.at(name);
      EXPECT_THAT(series["values"].get<std::vector<double>>(), ElementsAre(value, value)) << name;
      const auto ts = series["timestamps"].get<std::vector<std::int64_t>>();
      ASSERT_EQ(ts.size(), 2u) << name;
      EXPECT_NE(ts[0], ts[1]) << name;
      for (const std::int64_t t : ts) {
        EXPECT_TRUE(t >= first * 1000 && t <= last * 1000 && t % 1000 == 0)
            << name << " at " << t << " ms, records sent from " << first << " s to " << last
            << " s";
      }
    }
  }

  // Both stop cleanly once nginx has closed its kept-alive connections to
  // them, and neither printed a token.
  front.reset();
  for (Gateway* g : {&a, &b}) {
    const testing::ProcessResult r = g->Stop(SIGTERM, seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const Node& n : kNodes) EXPECT_THAT(r.out + r.err, Not(HasSubstr(n.token)));
  }
}

// A gateway is stopped while nginx still holds an idle kept-alive connection
// to it, as when one gateway of several is taken out: nobody waits for an
// answer, so it must end at once, not when the connection's keep-alive time
// (90 s) has run out.
TEST(FleetTest, GatewayStopsWhileTheFrontKeepsAnIdleConnection) {
  testing::VictoriaMetrics store;
  Gateway gateway({"--store", store.WriteURL()}, {kNodes[0]});
  ASSERT_TRUE(gateway.started());
  testing::GatewayFront front(kShippedFront, {gateway.port()});
  RunAgentsOnce({kNodes[0]}, front.URL(), front.ca().cert_file());

  const testing::ProcessResult r = gateway.Stop(SIGTERM, seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace harrowlark
