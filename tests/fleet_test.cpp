// A fleet end to end, every part a real process on 127.0.0.1: agents (the
// built binary, over the fixture proc tree) post over TLS and HTTP/2 to nginx
// running the front configuration the package ships, which spreads the
// records over two gateways, which write them into VictoriaMetrics.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_log.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::TempDir;

const std::string kShippedFront =
    std::string(HARROWLARK_SOURCE_DIR) + "/packaging/harrowlark-receiver.nginx.conf";

struct Node {
  std::string name;
  std::string token;
};

// The last name needs escaping in line protocol (comma, equals sign,
// backslash) and must still come back from the store as it was.
const std::vector<Node> kNodes = {
    {"web-01", "fleet-token-web-01-0123456789"},
    {"web-02", "fleet-token-web-02-0123456789"},
    {R"(db,rack=7\eu)", "fleet-token-db-rack7-0123456789"},
};

// One gateway with the fleet's tokens, writing into store.
class Gateway {
 public:
  Gateway(const std::string& tokens_file, const std::string& store_url)
      : port_(testing::Nginx::FreePort()),
        process_({HARROWLARK_RECEIVER, "--tokens", tokens_file, "--listen",
                  "127.0.0.1:" + std::to_string(port_), "--store", store_url}) {
    if (!process_.WaitForStderr("listening", seconds(10))) {
      ADD_FAILURE() << "gateway did not start: " << process_.sofar().err;
    }
  }

  int port() const { return port_; }
  Process& process() { return process_; }

  // A counter from its /metrics, -1 when missing.
  long long Metric(const std::string& name) const {
    const std::string text = testing::HttpExchange(port_, "GET", "/metrics", "", "");
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + name.size() + 2));
  }

 private:
  int port_;
  Process process_;
};

// Runs each node's agent once, all at the same time, against url; each must
// deliver its record.
void RunAgentsOnce(const std::vector<Node>& nodes, const std::string& url,
                   const std::string& ca_file) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Process>> agents;
  for (const Node& n : nodes) {
    dirs.push_back(std::make_unique<TempDir>());
    const nlohmann::json config = {{"node_name", n.name},
                                   {"server_url", url},
                                   {"token", n.token},
                                   {"collect_cpu", true},
                                   {"collect_memory", true},
                                   {"collect_network", true}};
    const std::string file = dirs.back()->Write("config.json", config.dump());
    agents.push_back(std::make_unique<Process>(
        std::vector<std::string>{HARROWLARK_BINARY, "-config", file, "-once"},
        testing::AgentOptions(std::string(HARROWLARK_SOURCE_DIR) + "/testdata/agent/proc",
                              {"SSL_CERT_FILE=" + ca_file})));
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const testing::ProcessResult r = agents[i]->Wait(seconds(60));
    EXPECT_EQ(r.exit_code, 0) << nodes[i].name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("event=agent_send_ok attempt=1"));
  }
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(FleetTest, AgentsThroughNginxAndTwoGatewaysIntoTheStore) {
  testing::VictoriaMetrics store;
  TempDir dir;
  std::string tokens = "# the fleet's nodes\n";
  for (const Node& n : kNodes) tokens += n.name + " " + n.token + "\n";
  const std::string tokens_file = dir.Write("tokens", tokens);
  ASSERT_EQ(chmod(tokens_file.c_str(), 0600), 0);

  Gateway a(tokens_file, store.WriteURL());
  Gateway b(tokens_file, store.WriteURL());
  auto front = std::make_unique<testing::GatewayFront>(kShippedFront,
                                                       std::vector{a.port(), b.port()});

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
  const long long took_a = a.Metric("harrowlark_receiver_records_accepted_total");
  const long long took_b = b.Metric("harrowlark_receiver_records_accepted_total");
  EXPECT_GT(took_a, 0);
  EXPECT_GT(took_b, 0);
  EXPECT_EQ(took_a + took_b, static_cast<long long>(records));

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
    SCOPED_TRACE(n.name);
    const auto& metrics = by_node[n.name];
    std::set<std::string> names;
    for (const auto& [name, series] : metrics) names.insert(name);
    EXPECT_THAT(names, ElementsAre("harrowlark_net_rx_total", "harrowlark_net_tx_total",
                                   "harrowlark_ram"));
    const std::map<std::string, double> want = {
        {"harrowlark_ram", 50}, {"harrowlark_net_rx_total", 1100}, {"harrowlark_net_tx_total", 1200}};
    for (const auto& [name, value] : want) {
      if (!metrics.contains(name)) continue;
      const auto& series = metrics.at(name);
      EXPECT_THAT(series["values"].get<std::vector<double>>(), ElementsAre(value, value)) << name;
      const auto ts = series["timestamps"].get<std::vector<std::int64_t>>();
      ASSERT_EQ(ts.size(), 2u) << name;
      EXPECT_NE(ts[0], ts[1]) << name;
      for (const std::int64_t t : ts) {
        EXPECT_TRUE(t >= first * 1000 && t <= last * 1000 && t % 1000 == 0)
            << name << " at " << t << " ms, records sent from " << first << " s to " << last << " s";
      }
    }
  }

  // Both stop cleanly once nginx has closed its kept-alive connections to
  // them, and neither printed a token.
  front.reset();
  for (Gateway* g : {&a, &b}) {
    g->process().Signal(SIGTERM);
    const testing::ProcessResult r = g->process().Wait(seconds(30));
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
  TempDir dir;
  const std::string tokens_file = dir.Write("tokens", kNodes[0].name + " " + kNodes[0].token + "\n");
  ASSERT_EQ(chmod(tokens_file.c_str(), 0600), 0);
  Gateway gateway(tokens_file, store.WriteURL());
  testing::GatewayFront front(kShippedFront, {gateway.port()});
  RunAgentsOnce({kNodes[0]}, front.URL(), front.ca().cert_file());

  gateway.process().Signal(SIGTERM);
  const testing::ProcessResult r = gateway.process().Wait(seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace harrowlark
