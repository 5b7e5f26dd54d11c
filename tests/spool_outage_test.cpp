// The spool through store outages, end to end: the built gateway with
// --spool in front of real stores (VictoriaMetrics, Prometheus, InfluxDB 1.x)
// that are stopped, stalled and brought back on their data, with real agents
// where the timing of a fleet matters. Each test names the fault it catches.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/fd.h"
#include "tests/support/agent_log.h"
#include "tests/support/gateway.h"
#include "tests/support/influxdb.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/prometheus.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"
#include "tests/support/victoria_metrics.h"
#include "tests/support/wait.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Gateway;
using testing::NowSeconds;
using testing::Process;
using testing::TempDir;
using testing::WaitUntil;
using Node = testing::NodeToken;
using Counts = std::map<std::string, std::size_t>;

const std::string kProc = std::string(HARROWLARK_SOURCE_DIR) + "/testdata/agent/proc";
constexpr std::string_view kWaiting = "harrowlark_receiver_spool_records";
constexpr std::string_view kHeld = "harrowlark_receiver_spool_appended_records_total";
constexpr std::string_view kDrained = "harrowlark_receiver_spool_drained_records_total";
constexpr std::string_view kDroppedRefused =
    R"(harrowlark_receiver_spool_dropped_records_total{reason="refused"})";

std::vector<Node> Fleet(int n) {
  std::vector<Node> nodes;
  for (int i = 1; i <= n; ++i) {
    nodes.push_back(
        {"node-0" + std::to_string(i), "outage-token-" + std::to_string(i) + "-0123456789"});
  }
  return nodes;
}

// A gateway's flags: store, the spool in dir (with no reserve of free
// space, which a test machine's small file system may not have), then more.
std::vector<std::string> SpoolArgs(const std::string& store, const std::string& dir,
                                   std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--store", store, "--spool", dir, "--spool-keep-free", "0"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// An agent of node posting to g every 5 s, the shortest interval it takes.
std::unique_ptr<Process> StartAgent(const TempDir& dir, const Node& n, const Gateway& g) {
  const nlohmann::json config = {
      {"node_name", n.node},
      {"server_url", "http://127.0.0.1:" + std::to_string(g.port()) + "/api/ingest"},
      {"token", n.token},
      {"interval_sec", 5},
      {"collect_cpu", true},
      {"collect_memory", true}};
  const std::string file = dir.Write(n.node + ".json", config.dump());
  return std::make_unique<Process>(std::vector<std::string>{HARROWLARK_BINARY, "-config", file},
                                   testing::AgentOptions(kProc));
}

// Stops the agents; the records each was answered 200 for, by node, from
// their logs. An answer other than 200 fails the test.
Counts StopAgents(const std::vector<Node>& nodes, std::vector<std::unique_ptr<Process>>& agents) {
  Counts answered;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agents[i]->Signal(SIGTERM);
    const testing::ProcessResult r = agents[i]->Wait(seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& line : testing::LogMessages(r.err)) {
      answered[nodes[i].node] += line.find("event=agent_send_ok") != std::string::npos;
      EXPECT_EQ(line.find("event=agent_send_retry"), std::string::npos)
          << nodes[i].node << ": " << line;
    }
  }
  return answered;
}

// Samples of a metric in VictoriaMetrics by node; the longest gap between
// two of a node's samples goes to *gap_ms when given.
Counts VictoriaCounts(const testing::VictoriaMetrics& vm, std::string_view metric,
                      std::int64_t* gap_ms = nullptr) {
  Counts out;
  for (const std::string& line : vm.Export(metric)) {
    const auto series = nlohmann::json::parse(line);
    auto times = series["timestamps"].get<std::vector<std::int64_t>>();
    out[series["metric"]["node"]] += times.size();
    std::sort(times.begin(), times.end());
    for (std::size_t i = 1; gap_ms != nullptr && i < times.size(); ++i) {
      *gap_ms = std::max(*gap_ms, times[i] - times[i - 1]);
    }
  }
  return out;
}

Counts PrometheusCounts(const testing::Prometheus& prom, std::string_view metric) {
  Counts out;
  for (const auto& s : prom.Samples(metric)) out[s.labels.at("node")] += s.samples.size();
  return out;
}

Counts InfluxCounts(const testing::InfluxDB& influx, std::string_view field) {
  Counts out;
  const std::string answer = influx.Query("SELECT count(\"" + std::string(field) +
                                          "\") FROM harrowlark GROUP BY \"node\"");
  const auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.contains("results")) return out;
  for (const auto& s : doc["results"][0].value("series", nlohmann::json::array())) {
    out[s["tags"]["node"]] = s["values"][0][1].get<std::size_t>();
  }
  return out;
}

// Waits until g has held something and then drained it all; false after
// limit.
bool WaitDrained(const Gateway& g, seconds limit) {
  return WaitUntil([&] { return g.Metric(kHeld) > 0 && g.Metric(kWaiting) == 0; }, limit);
}

// Posts n records of node, a second apart from first_ts, each answered 200.
void PostRecords(const Gateway& g, const Node& n, std::int64_t first_ts, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string cpu = R"("cpu":)" + std::to_string(i % 100);
    ASSERT_EQ(g.PostStatus(testing::Record(n.node, cpu, first_ts + i), n.token), 200) << g.Log();
  }
}

// The shipped alert rules with windows that fit agents at 5 s and an outage
// of a minute: a node is silent after 30 s instead of 180 s, the expected
// fleet is looked back over 20 s instead of 2 m (shorter than the silent
// window, as shipped, so that a store that lost the expected points for a
// while cannot call every node silent), and every for: is 0 s, so that a
// rule true at any one evaluation is seen firing.
//
// The gateway's own rules stay as shipped: with a spool, the store errors
// rule keeps quiet (every record it failed waits on disk), and the spool's
// rules fire only for a backlog of 5 minutes, a spool nearly full, or
// records it cannot hold.
std::string RulesForTheOutage() {
  std::ifstream in(std::string(HARROWLARK_SOURCE_DIR) + "/packaging/harrowlark-alerts.yml");
  std::stringstream shipped;
  shipped << in.rdbuf();
  std::string rules = shipped.str();
  const auto replace_all = [&](std::string_view from, std::string_view to) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = rules.find(from, at)) != std::string::npos; at += to.size()) {
      rules.replace(at, from.size(), to);
      ++n;
    }
    return n;
  };
  // Each window wherever the rules name it (a rule may name one twice).
  EXPECT_GE(replace_all("> 180)", "> 30)"), 1u);
  EXPECT_GE(replace_all("harrowlark_expected[2m]", "harrowlark_expected[20s]"), 2u);
  EXPECT_GE(replace_all("harrowlark_refused[2m]", "harrowlark_refused[20s]"), 3u);
  for (std::size_t at = 0; (at = rules.find("for: ", at)) != std::string::npos; at += 7) {
    rules.replace(at, rules.find('\n', at) - at, "for: 0s");
  }
  return rules;
}

// vmalert running rules against a VictoriaMetrics, and every alert it has
// shown firing since Watch, polled from its API on a thread of its own.
class Alerts {
 public:
  Alerts(const std::string& rules_file, int store_port) : port_(testing::FreePort()) {
    const std::string vmalert = testing::FindProgram("vmalert");
    if (vmalert.empty()) throw std::runtime_error("vmalert not found (scripts/deps installs it)");
    const std::string store = "http://127.0.0.1:" + std::to_string(store_port);
    process_ = std::make_unique<Process>(std::vector<std::string>{
        vmalert, "-rule=" + rules_file, "-datasource.url=" + store,
        // Notifications go nowhere that matters; alerts are read from its API.
        "-notifier.url=" + store, "-evaluationInterval=1s",
        // The recording rules' series go back into the store.
        "-remoteWrite.url=" + store,
        "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
        // Its every failed query is an error line: through an outage they
        // would fill the pipe nobody reads, and stop its evaluations.
        "-loggerLevel=FATAL"});
  }
  ~Alerts() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
  }

  // The alerts firing now, as "name|node".
  std::set<std::string> Firing() const {
    std::set<std::string> out;
    for (const testing::FiringAlert& a : testing::FiringAlerts(port_)) {
      out.insert(a.name + "|" + a.Label("node"));
    }
    return out;
  }
  // Whether vmalert has evaluated its rules with every query answered, so
  // that an empty Firing() means "none fires", not "nothing evaluated".
  bool Evaluated() const {
    const std::string r = testing::HttpExchange(port_, "GET", "/api/v1/rules", "", "");
    return testing::StatusOf(r) == 200 && r.find(R"("health":"ok")") != std::string::npos &&
           r.find(R"("health":"err")") == std::string::npos;
  }
  void Watch() {
    poller_ = std::thread([this] {
      while (!stop_) {
        for (const std::string& a : Firing()) {
          const std::lock_guard lock(mu_);
          seen_.insert(a);
        }
        std::this_thread::sleep_for(milliseconds(250));
      }
    });
  }
  std::set<std::string> SeenFiring() const {
    const std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  mutable std::mutex mu_;
  std::set<std::string> seen_;
};

// VictoriaMetrics stopped for a minute under five agents at 5 s, then
// brought back on its data. Catches: a record answered 200 that never
// reaches the store (lost in the spool, or dropped by the drain), a 503
// while the spool has room, a backlog that does not drain, a node's
// records stored out of their order with gaps, and liveness series that
// lie through the drain: vmalert, running the shipped rules against the
// store and the gateway's own /metrics scraped into it, shows no alert
// firing from before the outage to after the drain.
TEST(SpoolOutageTest, AMinuteWithoutVictoriaMetricsLosesNothingAndFiresNoAlert) {
  TempDir dir;
  const std::string scrape = dir.Write("scrape.yml", "scrape_configs: []\n");
  testing::VictoriaMetrics vm(
      0, {"-promscrape.config=" + scrape, "-promscrape.configCheckInterval=1s"});
  const std::vector<Node> nodes = Fleet(5);
  Gateway g(SpoolArgs(vm.WriteURL(), dir.File("spool"), {"--expected-every-sec", "1"}), nodes);
  ASSERT_TRUE(g.started());
  dir.Write("scrape.yml",
            "scrape_configs:\n  - job_name: harrowlark-receiver\n    scrape_interval: 1s\n"
            "    static_configs:\n      - targets: [\"127.0.0.1:" +
                std::to_string(g.port()) + "\"]\n");
  Alerts alerts(dir.Write("alerts.yml", RulesForTheOutage()), vm.port());

  std::vector<std::unique_ptr<Process>> agents;
  for (const Node& n : nodes) agents.push_back(StartAgent(dir, n, g));
  // Every node seen, the gateway scraped, and nothing firing.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return VictoriaCounts(vm, "harrowlark_seen").size() == nodes.size() &&
               !vm.Export(R"(up{job="harrowlark-receiver"})").empty() && alerts.Evaluated() &&
               alerts.Firing().empty();
      },
      seconds(90)))
      << ::testing::PrintToString(alerts.Firing()) << " evaluated: " << alerts.Evaluated()
      << " gateway scraped: " << vm.Export(R"(up{job="harrowlark-receiver"})").size();
  alerts.Watch();

  vm.Stop();
  std::this_thread::sleep_for(seconds(60));
  EXPECT_GT(g.Metric(kWaiting), 5 * 50) << g.Log();
  const auto back = std::chrono::steady_clock::now();
  vm.Restart();
  ASSERT_TRUE(WaitDrained(g, seconds(60))) << g.Log();
  const double drain_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  // Long enough for the scrapes after the store's return to show what the
  // outage did to the gateway's counters, and for every rule to see them.
  std::this_thread::sleep_for(seconds(15));

  // The rules were evaluated against the store since its return: no alert
  // seen is not vmalert having given up.
  EXPECT_TRUE(WaitUntil([&] { return alerts.Evaluated(); }, seconds(10)));

  const Counts answered = StopAgents(nodes, agents);
  ASSERT_TRUE(WaitUntil([&] { return g.Metric(kWaiting) == 0; }, seconds(30)));
  std::int64_t gap_ms = 0;
  const Counts stored = VictoriaCounts(vm, "harrowlark_seen", &gap_ms);
  EXPECT_EQ(stored, answered);
  // At 5 s, a gap of a few seconds more is a tick that came late; the
  // outage's minute missing from a node is a fault.
  EXPECT_LE(gap_ms, 12000);
  for (const std::string_view reason : {"full", "age", "space", "error"}) {
    EXPECT_EQ(g.Metric("harrowlark_receiver_spool_refused_appends_total{reason=\"" +
                       std::string(reason) + "\"}"),
              0)
        << reason;
  }
  EXPECT_EQ(g.Metric(kDroppedRefused), 0);
  // The outage shows in the gateway's own counters and log, whatever the
  // backlog's head (here the expected fleet's points, held every second).
  EXPECT_GT(g.Metric("harrowlark_receiver_store_errors_total"), 0);
  EXPECT_THAT(g.Log(), ::testing::ContainsRegex(
                           "spool: the store fails, [0-9]+ records wait: http request: "));
  EXPECT_THAT(alerts.SeenFiring(), ::testing::IsEmpty());
  std::cout << "spool-outage: drained " << g.Metric(kDrained) << " entries within " << drain_s
            << " s of the store's return\n";
}

// A loopback port that takes connections and never answers: a store that
// hangs, until Close.
class Stall {
 public:
  explicit Stall(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_.get(), 128) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
  }
  void Close() { fd_.reset(); }

 private:
  base::Fd fd_;
};

// The store takes the gateway's connections and never answers for 20 s,
// then VictoriaMetrics comes up on its port. Catches: a stalled write that
// holds the agents past their time limit or is answered 503 instead of
// being held, and records lost between the stalled writes and the real
// store.
TEST(SpoolOutageTest, AStalledStoreThenARealOneLosesNothing) {
  TempDir dir;
  const int port = testing::FreePort();
  Stall stall(port);
  const std::vector<Node> nodes = Fleet(3);
  Gateway g(SpoolArgs("http://127.0.0.1:" + std::to_string(port) + "/write", dir.File("spool"),
                      {"--store-timeout-sec", "2"}),
            nodes);
  ASSERT_TRUE(g.started());
  std::vector<std::unique_ptr<Process>> agents;
  for (const Node& n : nodes) agents.push_back(StartAgent(dir, n, g));
  std::this_thread::sleep_for(seconds(20));
  EXPECT_GE(g.Metric(kWaiting), 3 * 2) << g.Log();
  stall.Close();
  testing::VictoriaMetrics vm(port);
  ASSERT_TRUE(WaitDrained(g, seconds(60))) << g.Log();
  std::this_thread::sleep_for(seconds(3));
  const Counts answered = StopAgents(nodes, agents);
  ASSERT_TRUE(WaitUntil([&] { return g.Metric(kWaiting) == 0; }, seconds(30)));
  EXPECT_EQ(VictoriaCounts(vm, "harrowlark_seen"), answered);
  EXPECT_EQ(g.Metric(R"(harrowlark_receiver_spool_refused_appends_total{reason="error"})"), 0);
}

class PrometheusOutageTest : public ::testing::Test {
 protected:
  const std::vector<Node> nodes_ = Fleet(2);
  TempDir dir_;
  testing::Prometheus prom_;
};

// Prometheus stopped and started again on its data (its head rebuilt from
// the write-ahead log, so it refuses any sample older than the newest of a
// series), with 200 records held, drained at 25 records/s beyond the new
// records that keep coming. Catches: a drain out of order, or new records
// written past the backlog (refused as out of order, dropped), a drain
// faster than --spool-replay-rate beyond its inflow, and records lost.
TEST_F(PrometheusOutageTest, TheDrainKeepsOrderAndItsRate) {
  constexpr int kRate = 25;
  Gateway g(SpoolArgs(prom_.WriteURL(), dir_.File("spool"),
                      {"--spool-replay-rate", std::to_string(kRate)}),
            nodes_);
  ASSERT_TRUE(g.started());
  const std::int64_t base = NowSeconds() - 600;
  for (const Node& n : nodes_) PostRecords(g, n, base, 1);
  prom_.Stop();
  for (const Node& n : nodes_) PostRecords(g, n, base + 1, 100);
  ASSERT_EQ(g.Metric(kWaiting), 200) << g.Log();
  prom_.Restart();

  // The drained count over time: the first moment some were drained, and
  // the moment all were.
  ASSERT_TRUE(WaitUntil([&] { return g.Metric(kDrained) > 0; }, seconds(60), milliseconds(20)))
      << g.Log();
  const auto first_at = std::chrono::steady_clock::now();
  const double first = g.Metric(kDrained);
  // New records while it drains go behind the backlog, and the drain
  // writes them beside its rate.
  constexpr int kLive = 10;
  for (const Node& n : nodes_) PostRecords(g, n, base + 101, kLive / 2);
  ASSERT_TRUE(WaitUntil([&] { return g.Metric(kWaiting) == 0; }, seconds(60), milliseconds(20)))
      << g.Log();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first_at).count();
  const double drained = g.Metric(kDrained);
  EXPECT_EQ(drained, 210);
  // A chunk may go at once, and the inflow beside the rate; every other
  // entry waits its turn.
  EXPECT_GE(elapsed, (drained - first - (kRate + 1) - kLive) / kRate) << drained << " " << first;

  EXPECT_EQ(g.Metric(kDroppedRefused), 0);
  EXPECT_EQ(g.Metric("harrowlark_receiver_store_refused_records_total"), 0);
  EXPECT_EQ(g.Metric("harrowlark_receiver_store_refused_writes_total"), 0);
  const Counts all = {{nodes_[0].node, 106}, {nodes_[1].node, 106}};
  EXPECT_EQ(PrometheusCounts(prom_, "harrowlark_cpu"), all);
  std::cout << "spool-outage: drained " << drained - first << " entries in " << elapsed
            << " s at --spool-replay-rate " << kRate << "\n";
}

// A record held while Prometheus is down that it refuses once back: older
// than one of its node already stored. Catches: a refused record that
// blocks the backlog (retried for ever), or that takes the records around
// it down with it, or is not counted.
TEST_F(PrometheusOutageTest, ARefusedRecordInTheBacklogIsDroppedAndTheRestDrains) {
  Gateway g(SpoolArgs(prom_.WriteURL(), dir_.File("spool")), nodes_);
  ASSERT_TRUE(g.started());
  const std::int64_t now = NowSeconds();
  PostRecords(g, nodes_[0], now, 1);
  prom_.Stop();
  PostRecords(g, nodes_[1], now - 30, 5);
  PostRecords(g, nodes_[0], now - 60, 1);  // behind what the store holds of node-01
  PostRecords(g, nodes_[0], now + 1, 5);
  PostRecords(g, nodes_[1], now - 25, 5);
  ASSERT_EQ(g.Metric(kWaiting), 16) << g.Log();
  prom_.Restart();
  ASSERT_TRUE(WaitDrained(g, seconds(60))) << g.Log();
  EXPECT_EQ(g.Metric(kDroppedRefused), 1);
  EXPECT_EQ(g.Metric(kDrained), 15);
  EXPECT_TRUE(g.WaitForLog("the store refused 1 records, dropped", seconds(5))) << g.Log();
  const Counts all = {{nodes_[0].node, 6}, {nodes_[1].node, 10}};
  EXPECT_EQ(PrometheusCounts(prom_, "harrowlark_cpu"), all);
}

// SIGTERM with records held and the store down, then a gateway started again
// on the spool with VictoriaMetrics up. VictoriaMetrics without
// deduplication keeps a sample written twice twice, so it tells "exactly
// once". Catches: a backlog lost or not found at a start, a stop that does
// not end cleanly with a backlog, and entries drained twice.
TEST(SpoolOutageTest, ACleanRestartDeliversTheBacklogOnce) {
  TempDir dir;
  const int port = testing::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/write";
  const std::vector<Node> nodes = Fleet(2);
  const std::int64_t base = NowSeconds() - 60;
  {
    Gateway g(SpoolArgs(url, dir.File("spool")), nodes);
    ASSERT_TRUE(g.started());
    for (const Node& n : nodes) PostRecords(g, n, base, 10);
    ASSERT_EQ(g.Metric(kWaiting), 20);
    const testing::ProcessResult stopped = g.Stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }
  Gateway g(SpoolArgs(url, dir.File("spool")), nodes);
  ASSERT_TRUE(g.started());
  EXPECT_TRUE(g.WaitForLog("20 records wait to be written to the store", seconds(5))) << g.Log();
  testing::VictoriaMetrics vm(port);
  ASSERT_TRUE(WaitUntil([&] { return g.Metric(kWaiting) == 0; }, seconds(60))) << g.Log();
  EXPECT_EQ(g.Metric(kDrained), 20);
  const Counts once = {{nodes[0].node, 10}, {nodes[1].node, 10}};
  EXPECT_EQ(VictoriaCounts(vm, "harrowlark_cpu"), once);
}

// Entries written twice: the drain's position put back to where it was
// before it wrote them (as a crash between the store's answer and the saved
// position leaves it), so a gateway started again replays them. Each store
// keeps one sample per series and time. Prometheus takes the replayed
// sample at its series' newest time and refuses the older ones as out of
// order: they are counted as dropped, though the store holds them. Catches:
// a replay that does not happen, and a store (or a write form) that keeps
// twice what the spool's at-least-once writes twice.
TEST(SpoolOutageTest, EachStoreKeepsAReplayedRecordOnce) {
  struct Case {
    std::string name;
    // Starts the store; its URL and a count of its samples by node.
    std::function<std::shared_ptr<testing::StoreServer>(std::string& url,
                                                        std::function<Counts()>& count)>
        start;
    double refused_on_replay;
  };
  const std::vector<Case> cases = {
      {"victoria-metrics",
       [](std::string& url, std::function<Counts()>& count) {
         auto vm = std::make_shared<testing::VictoriaMetrics>(
             0, std::vector<std::string>{"-dedup.minScrapeInterval=1ms"});
         url = vm->WriteURL();
         count = [s = vm.get()] { return VictoriaCounts(*s, "harrowlark_cpu"); };
         return std::shared_ptr<testing::StoreServer>(std::move(vm));
       },
       0},
      {"prometheus",
       [](std::string& url, std::function<Counts()>& count) {
         auto prom = std::make_shared<testing::Prometheus>();
         url = prom->WriteURL();
         count = [s = prom.get()] { return PrometheusCounts(*s, "harrowlark_cpu"); };
         return std::shared_ptr<testing::StoreServer>(std::move(prom));
       },
       6},
      {"influxdb",
       [](std::string& url, std::function<Counts()>& count) {
         auto influx = std::make_shared<testing::InfluxDB>();
         url = influx->WriteURL();
         count = [s = influx.get()] { return InfluxCounts(*s, "cpu"); };
         return std::shared_ptr<testing::StoreServer>(std::move(influx));
       },
       0},
  };
  const std::vector<Node> nodes = Fleet(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string spool = dir.File("spool");
    std::string url;
    std::function<Counts()> count;
    const auto store = c.start(url, count);
    const std::int64_t base = NowSeconds() - 60;
    std::string before;
    {
      Gateway g(SpoolArgs(url, spool), nodes);
      ASSERT_TRUE(g.started());
      PostRecords(g, nodes[0], base, 1);  // the store knows both series
      PostRecords(g, nodes[1], base, 1);
      store->Stop();
      for (const Node& n : nodes) PostRecords(g, n, base + 1, 4);
      ASSERT_EQ(g.Metric(kWaiting), 8);
      before = dir.Read("spool/position");
      store->Restart();
      ASSERT_TRUE(WaitUntil([&] { return g.Metric(kWaiting) == 0; }, seconds(60))) << g.Log();
      EXPECT_EQ(g.Metric(kDrained), 8);
      EXPECT_EQ(g.Stop(SIGTERM).exit_code, 0);
    }
    ASSERT_NE(dir.Read("spool/position"), before);
    dir.Write("spool/position", before);
    Gateway g(SpoolArgs(url, spool), nodes);
    ASSERT_TRUE(g.started());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return g.Metric(kDrained) + g.Metric(kDroppedRefused) == 8 && g.Metric(kWaiting) == 0;
        },
        seconds(60)))
        << g.Log();
    EXPECT_EQ(g.Metric(kDroppedRefused), c.refused_on_replay);
    const Counts once = {{nodes[0].node, 5}, {nodes[1].node, 5}};
    EXPECT_EQ(count(), once);
  }
}

}  // namespace
}  // namespace harrowlark
