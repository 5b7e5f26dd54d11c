// Fleet health end to end, every part a real process on 127.0.0.1: agents
// (the built binary over the fixture proc tree) post to the gateway, which
// writes their records and the expected fleet from its tokens file into
// VictoriaMetrics; the fleet page is loaded in headless Chromium, and the
// shipped alert rules are run by vmalert against the store.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_log.h"
#include "tests/support/connection.h"
#include "tests/support/gateway.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"
#include "tests/support/victoria_metrics.h"
#include "tests/support/wait.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ContainerEq;
using testing::Gateway;
using ::testing::HasSubstr;
using testing::NowSeconds;
using testing::Process;
using testing::TempDir;
using testing::WaitUntil;
using Node = testing::NodeToken;

const std::string kProc = std::string(HARROWLARK_SOURCE_DIR) + "/testdata/agent/proc";

// Three agents and one node that never starts. The third name and its team
// need escaping in HTML, in a URL and in PromQL; the spare node has no
// labels.
const std::vector<Node> kNodes = {
    {"web-01", "health-token-web-01-0123456789", "env=prod role=web"},
    {"web-02", "health-token-web-02-0123456789", "env=staging role=web"},
    {R"(db"7"<b>&)", "health-token-db-7-0123456789", R"(env=prod role=db team=a<b>&"q")"},
    {"spare-01", "health-token-spare-01-0123456789", ""},
};

// The text between the first begin after from and the next end; "" when
// there is none. from moves past it.
std::string Between(const std::string& s, std::string_view begin, std::string_view end,
                    std::size_t& from) {
  const std::size_t b = s.find(begin, from);
  if (b == std::string::npos) return from = std::string::npos, "";
  const std::size_t e = s.find(end, b + begin.size());
  if (e == std::string::npos) return from = std::string::npos, "";
  from = e + end.size();
  return s.substr(b + begin.size(), e - b - begin.size());
}

// An agent of node posting to g every interval_sec (or once).
std::unique_ptr<Process> StartAgent(const TempDir& dir, const Node& n, const Gateway& g,
                                    int interval_sec, bool once) {
  const nlohmann::json config = {
      {"node_name", n.node},
      {"server_url", "http://127.0.0.1:" + std::to_string(g.port()) + "/api/ingest"},
      {"token", n.token},
      {"interval_sec", interval_sec},
      {"collect_cpu", true},
      {"collect_memory", true},
      {"collect_network", true}};
  const std::string file = dir.Write(n.token + ".json", config.dump());
  std::vector<std::string> argv = {HARROWLARK_BINARY, "-config", file};
  if (once) argv.push_back("-once");
  return std::make_unique<Process>(argv, testing::AgentOptions(kProc));
}

// What headless Chromium makes of url: the DOM after loading, or with
// screenshot set, a PNG of the page written there.
std::string Chromium(const std::string& url, const std::string& screenshot = "") {
  const std::string program = testing::FindProgram("chromium");
  if (program.empty()) ADD_FAILURE() << "chromium not found (scripts/deps installs it)";
  if (program.empty()) return "";
  TempDir profile;
  std::vector<std::string> argv = {program,          "--headless",
                                   "--no-sandbox",   "--disable-gpu",
                                   "--no-first-run", "--user-data-dir=" + profile.path()};
  if (screenshot.empty()) {
    argv.push_back("--dump-dom");
  } else {
    argv.insert(argv.end(), {"--window-size=1100,420", "--screenshot=" + screenshot});
  }
  argv.push_back(url);
  const testing::ProcessResult r = testing::RunProcess(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The table's rows as "status|node" in the order shown; the node as the
// browser shows it, entities decoded.
std::vector<std::string> Rows(const std::string& dom) {
  std::vector<std::string> rows;
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::string row = Between(dom, "<tr class=\"", "</tr>", at);
    if (at == std::string::npos) break;
    std::size_t in = 0;
    const std::string state = Between(row, "<td class=\"n s\">", "</td>", in);
    Between(row, "<a href=", ">", in);
    std::string node = Between(row, "", "</a>", in);
    for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                    std::pair{"&quot;", "\""}, std::pair{"&amp;", "&"}}) {
      for (std::size_t e; (e = node.find(entity)) != std::string::npos;) {
        node.replace(e, std::string_view(entity).size(), c);
      }
    }
    rows.push_back(state + "|" + node);
  }
  return rows;
}

class FleetHealthTest : public ::testing::Test {
 protected:
  testing::VictoriaMetrics store_;
};

// Two agents report, one node stopped two minutes ago (its last record is
// posted with that time), one never started: the page, read by a real
// browser, lists the missing nodes first and each node's own page follows
// its link; the text and JSON forms say the same.
TEST_F(FleetHealthTest, ThePageShowsWhoIsMissingFirst) {
  Gateway g({"--store", store_.WriteURL(), "--expected-every-sec", "30", "--status-listen",
             "127.0.0.1:0", "--silent-after-sec", "60", "--status-refresh-sec", "1"},
            kNodes);
  ASSERT_TRUE(g.started());
  const int status = g.StatusPort();
  ASSERT_NE(status, 0) << g.Log();
  TempDir dir;
  for (const Node& n : {kNodes[0], kNodes[1]}) {
    const auto r = StartAgent(dir, n, g, 60, /*once=*/true)->Wait(seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The stopped node's last record left its CPU out (an idle 0); the one
  // before had one.
  const std::int64_t stopped_at = NowSeconds() - 120;
  const nlohmann::json earlier = {
      {"node", kNodes[2].node}, {"ts", stopped_at - 30}, {"cpu", 3}, {"disk", 96}};
  const nlohmann::json stopped = {{"node", kNodes[2].node}, {"ts", stopped_at}, {"disk", 97}};
  ASSERT_EQ(g.PostStatus(earlier.dump(), kNodes[2].token), 200);
  ASSERT_EQ(g.PostStatus(stopped.dump(), kNodes[2].token), 200);
  // Liveness in the store: the expected fleet and every record's time.
  store_.WaitForSamples("harrowlark_expected", 4, seconds(10));
  store_.WaitForSamples("harrowlark_seen", 4, seconds(10));
  store_.WaitForSamples("harrowlark_node_info", 4, seconds(10));
  // The page's next read in the background has them.
  std::string read;
  ASSERT_TRUE(WaitUntil(
      [&] {
        read = testing::HttpExchange(status, "GET", "/", "", "");
        return read.find("2 of 4 reporting") != std::string::npos;
      },
      seconds(20)))
      << read;

  const std::string page = "http://127.0.0.1:" + std::to_string(status) + "/";
  const std::string dom = Chromium(page);
  // The silent node's full disk is not a reading of now.
  EXPECT_THAT(dom, HasSubstr("2 of 4 reporting · 1 silent · 1 never seen · 0 disks over 90 %"));
  const std::vector<std::string> rows = Rows(dom);
  ASSERT_EQ(rows.size(), 4u) << dom;
  EXPECT_EQ(rows[0], "never seen|spare-01");
  EXPECT_EQ(rows[1], "silent|" + kNodes[2].node);
  std::vector<std::string> reporting(rows.begin() + 2, rows.end());
  std::sort(reporting.begin(), reporting.end());
  EXPECT_THAT(reporting,
              ContainerEq(std::vector<std::string>{"reporting|web-01", "reporting|web-02"}));
  EXPECT_THAT(dom, HasSubstr("<svg class=\"spark\""));  // the hour's CPU of each node
  // Each row shows its node's labels, each a link to the fleet filtered by it.
  EXPECT_THAT(dom, HasSubstr(R"(<a class="label" href="/?label=team%3Aa%3Cb%3E%26%22q%22">)"
                             R"(team=a&lt;b&gt;&amp;"q"</a>)"));

  // Filtered by a label, and counted by another, as the browser shows it.
  const std::string prod = Chromium(page + "?label=env:prod&group=role");
  EXPECT_THAT(Rows(prod), ::testing::ElementsAre("silent|" + kNodes[2].node, "reporting|web-01"))
      << prod;
  EXPECT_THAT(prod, HasSubstr(">db: 0 of 1 reporting · 1 silent</a></li>"));
  EXPECT_THAT(prod, HasSubstr(">web: 1 of 1 reporting · 0 silent</a></li>"));
  const std::string by_env = Chromium(page + "?group=env");
  EXPECT_THAT(Rows(by_env).size(), 4u);
  for (const std::string line :
       {"no env: 0 of 1 reporting · 0 silent · 1 never seen", "prod: 1 of 2 reporting · 1 silent",
        "staging: 1 of 1 reporting · 0 silent"}) {
    EXPECT_THAT(by_env, HasSubstr(">" + line + "</a></li>"));
  }
  const std::string both = Chromium(page + "?label=env:prod&label=env:staging&label=role:web");
  EXPECT_THAT(Rows(both).size(), 2u) << both;
  EXPECT_EQ(testing::StatusOf(testing::HttpExchange(status, "GET", "/?label=env", "", "")), 400);

  // The silent node's own page, by the link the fleet page gives.
  std::size_t from = 0;
  const std::string link = Between(dom, "href=\"/node?name=db", "\"", from);
  ASSERT_FALSE(link.empty()) << dom;
  const std::string node_dom = Chromium(page + "node?name=db" + link);
  EXPECT_THAT(node_dom, HasSubstr("db\"7\"&lt;b&gt;&amp;</h1>"));
  EXPECT_THAT(node_dom, HasSubstr("silent, last seen 2 min ago"));
  EXPECT_THAT(node_dom, HasSubstr("disk %: 97.0"));
  EXPECT_THAT(node_dom, HasSubstr("cpu %: -"));  // not the earlier record's

  const std::string text = testing::HttpExchange(status, "GET", "/", "Accept: */*\r\n", "");
  EXPECT_THAT(text, HasSubstr("2 of 4 reporting · 1 silent · 1 never seen"));
  EXPECT_THAT(text, HasSubstr("never seen spare-01"));
  const std::string json =
      testing::HttpExchange(status, "GET", "/?status=silent", "Accept: application/json\r\n", "");
  const auto doc = nlohmann::json::parse(json.substr(json.find("\r\n\r\n") + 4));
  ASSERT_EQ(doc["nodes"].size(), 1u) << json;
  EXPECT_EQ(doc["nodes"][0]["node"], kNodes[2].node);
  EXPECT_EQ(doc["nodes"][0]["last_seen"], stopped_at);
  EXPECT_EQ(doc["nodes"][0]["labels"],
            (nlohmann::json{{"env", "prod"}, {"role", "db"}, {"team", R"(a<b>&"q")"}}));
  // A reporting node's readings are the samples of its last record.
  const std::string live = testing::HttpExchange(status, "GET", "/?status=reporting",
                                                 "Accept: application/json\r\n", "");
  const auto live_doc = nlohmann::json::parse(live.substr(live.find("\r\n\r\n") + 4));
  ASSERT_EQ(live_doc["nodes"].size(), 2u) << live;
  for (const auto& n : live_doc["nodes"]) {
    EXPECT_TRUE(n["ram"].is_number() && n["ram"] > 0) << live;
  }

  if (const char* shot = std::getenv("HARROWLARK_FLEET_SCREENSHOT")) {
    Chromium(page + "?group=env", shot);
  }
}

// VictoriaMetrics as an operator runs it, with its default
// -search.latencyOffset of 30 s: within that half minute of a start, and of
// a node's record, the page already shows the expected fleet and the node
// reporting. (Past the offset the page would be right without asking past
// it: the test asks well within it.)
TEST(FleetPageTest, AStoreWithItsDefaultLatencyOffsetShowsTheLatestRecords) {
  testing::VictoriaMetrics store(0, {"-search.latencyOffset=30s"});
  const std::vector<Node> nodes = {kNodes[0], kNodes[3]};
  Gateway g({"--store", store.WriteURL(), "--expected-every-sec", "30", "--status-listen",
             "127.0.0.1:0", "--status-refresh-sec", "1"},
            nodes);
  ASSERT_TRUE(g.started());
  ASSERT_EQ(g.PostStatus(testing::Record("web-01", R"("cpu":7)"), kNodes[0].token), 200);
  // In the store (its export API does not hold back), then in the page's
  // next read, well within the offset.
  store.WaitForSamples("harrowlark_seen", 1, seconds(10));
  const auto posted = std::chrono::steady_clock::now();
  std::string page;
  ASSERT_TRUE(WaitUntil(
      [&] {
        page = std::string(
            testing::BodyOf(testing::HttpExchange(g.StatusPort(), "GET", "/", "", "")));
        return page.find("1 of 2 reporting · 0 silent · 1 never seen") != std::string::npos;
      },
      seconds(20)))
      << page;
  EXPECT_LT(std::chrono::steady_clock::now() - posted, seconds(15));
  EXPECT_THAT(page, HasSubstr("reporting  web-01"));
}

// The expected fleet follows the tokens file: a node taken out of it (and
// SIGHUP) is written no more, and stops being expected once its last point
// has left the window a query looks back over.
TEST_F(FleetHealthTest, ANodeTakenOutOfTheTokensFileIsNoLongerWritten) {
  Gateway g({"--store", store_.WriteURL(), "--expected-every-sec", "1"}, kNodes);
  ASSERT_TRUE(g.started());
  // The latest expected point of each node, in Unix seconds.
  const auto latest = [&] {
    std::map<std::string, std::int64_t> out;
    for (const std::string& line : store_.Export("harrowlark_expected")) {
      const auto series = nlohmann::json::parse(line);
      const auto times = series["timestamps"].get<std::vector<std::int64_t>>();
      out[series["metric"]["node"]] = *std::max_element(times.begin(), times.end()) / 1000;
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return latest().size() == kNodes.size(); }, seconds(20)));

  std::string without_spare;
  for (const Node& n : kNodes) {
    if (n.node != "spare-01") without_spare += n.node + " " + n.token + "\n";
  }
  { std::ofstream(g.TokensFile(), std::ios::trunc) << without_spare; }
  g.process().Signal(SIGHUP);
  ASSERT_TRUE(g.WaitForLog("tokens read again, 3 nodes", seconds(10))) << g.Log();
  const std::int64_t reloaded = NowSeconds();
  ASSERT_TRUE(WaitUntil([&] { return latest()["web-01"] >= reloaded + 2; }, seconds(20)));
  EXPECT_LE(latest()["spare-01"], reloaded);
}

// The shipped rules run by vmalert against the store: the node that never
// starts fires "never seen"; an agent stopped fires "silent" and the alert
// resolves once it reports again; the others never fire; a node refused for
// its clock fires "refused" alone. The windows are
// shortened (180 s to 8 s, every for: to 0s) to fit agents at 5 s.
TEST_F(FleetHealthTest, VmalertFiresAndResolvesTheShippedRules) {
  const std::string vmalert = testing::FindProgram("vmalert");
  ASSERT_FALSE(vmalert.empty()) << "vmalert not found (scripts/deps installs victoria-metrics)";
  TempDir dir;
  std::ifstream in(std::string(HARROWLARK_SOURCE_DIR) + "/packaging/harrowlark-alerts.yml");
  std::stringstream shipped;
  shipped << in.rdbuf();
  std::string rules = shipped.str();
  ASSERT_NE(rules.find("> 180)"), std::string::npos);
  for (std::size_t at = 0; (at = rules.find("> 180)", at)) != std::string::npos;) {
    rules.replace(at, 6, "> 8)");
  }
  for (std::size_t at = 0; (at = rules.find("for: ", at)) != std::string::npos;) {
    const std::size_t end = rules.find('\n', at);
    rules.replace(at, end - at, "for: 0s");
    at += 7;
  }
  const std::string rules_file = dir.Write("alerts.yml", rules);

  Gateway g({"--store", store_.WriteURL(), "--expected-every-sec", "30"}, kNodes);
  ASSERT_TRUE(g.started());
  const int port = testing::Nginx::FreePort();
  Process alerts({vmalert, "-rule=" + rules_file,
                  "-datasource.url=http://127.0.0.1:" + std::to_string(store_.port()),
                  // Notifications go nowhere that matters; the alerts are read
                  // from vmalert's own API.
                  "-notifier.url=http://127.0.0.1:" + std::to_string(store_.port()),
                  // The recording rule's series go to the store, where the
                  // alerts read them.
                  "-remoteWrite.url=http://127.0.0.1:" + std::to_string(store_.port()),
                  "-evaluationInterval=1s", "-httpListenAddr=127.0.0.1:" + std::to_string(port),
                  "-loggerLevel=ERROR"});
  // The alerts firing now, as "name|node|env": the node's labels ride on
  // its alerts.
  const auto firing = [&] {
    std::vector<std::string> out;
    for (const testing::FiringAlert& a : testing::FiringAlerts(port)) {
      out.push_back(a.name + "|" + a.Label("node") + "|" + a.Label("env"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  std::vector<std::unique_ptr<Process>> agents;
  for (int i = 0; i < 3; ++i) agents.push_back(StartAgent(dir, kNodes[i], g, 5, false));
  const std::vector<std::string> only_spare = {"HarrowlarkNodeNeverSeen|spare-01|"};
  std::vector<std::string> last;
  ASSERT_TRUE(WaitUntil([&] { return (last = firing()) == only_spare; }, seconds(60)))
      << ::testing::PrintToString(last) << alerts.sofar().err;

  agents[1]->Signal(SIGTERM);
  EXPECT_EQ(agents[1]->Wait(seconds(20)).exit_code, 0);
  const std::vector<std::string> web02_silent = {"HarrowlarkNodeNeverSeen|spare-01|",
                                                 "HarrowlarkNodeSilent|web-02|staging"};
  ASSERT_TRUE(WaitUntil([&] { return (last = firing()) == web02_silent; }, seconds(60)))
      << ::testing::PrintToString(last);

  agents[1] = StartAgent(dir, kNodes[1], g, 5, false);
  EXPECT_TRUE(WaitUntil([&] { return (last = firing()) == only_spare; }, seconds(60)))
      << ::testing::PrintToString(last);

  // The spare node's first record, from a clock three hours ahead: refused,
  // and marked so in the store beside the expected fleet (line protocol
  // here), which turns "never seen" into "refused".
  EXPECT_EQ(g.PostStatus(testing::Record(kNodes[3].node, R"("cpu":1)", NowSeconds() + 3 * 3600),
                         kNodes[3].token),
            400);
  const std::vector<std::string> spare_refused = {"HarrowlarkNodeRefused|spare-01|"};
  EXPECT_TRUE(WaitUntil([&] { return (last = firing()) == spare_refused; }, seconds(90)))
      << ::testing::PrintToString(last);
}

}  // namespace
}  // namespace harrowlark
