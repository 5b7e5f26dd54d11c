// The agent end to end: the built binary against a real server on 127.0.0.1,
// reading a fixture proc tree.
#include <signal.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/agent_log.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Process;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;

constexpr const char kToken[] = "e2e-token-0123456789-secret";

// An agent process over a config file written for it. The proc tree is the
// fixture, and the disk reading is off, so every payload is known but for
// its time.
class Agent {
 public:
  Agent(const std::string& url, const std::string& extra, std::vector<std::string> flags) {
    const std::string config =
        dir_.Write("config.json",
                   R"({"node_name":"e2e-node","server_url":")" + url + R"(","token":")" + kToken +
                       R"(","collect_cpu":true,"collect_memory":true,"collect_network":true,)"
                       R"("retry_base_ms":50,"retry_max_ms":100)" +
                       extra + "}");
    std::vector<std::string> argv = {HARROWLARK_BINARY, "-config", config};
    argv.insert(argv.end(), flags.begin(), flags.end());
    process_ = std::make_unique<Process>(
        argv, testing::AgentOptions(std::string(HARROWLARK_SOURCE_DIR) + "/testdata/agent/proc"));
  }

  Process& process() { return *process_; }

  // Waits for the end; checks what every run must hold: no secret printed,
  // every log line dated.
  testing::ProcessResult Finish() {
    testing::ProcessResult r = process_->Wait(seconds(60));
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(kToken)));
    testing::LogMessages(r.err);  // every line dated
    return r;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

TEST(AgentTest, OneShotDeliversOneRecord) {
  TestServer server;
  Agent agent(server.URL(), "", {"-once"});
  const auto r = agent.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(testing::LogMessages(r.err),
              ElementsAre("Running once...",
                          "level=info event=agent_send_ok attempt=1 node=e2e-node", "Done"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/ingest");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_THAT(requests[0].body,
              MatchesRegex(R"(\{"node":"e2e-node","ts":[0-9]+,"ram":50,"net_rx_total":1100,)"
                           R"("net_tx_total":1200\})"));
}

TEST(AgentTest, OneShotFailureIsFatal) {
  TestServer server;
  server.SetDefault({.status = 503, .reason = "Slow Down"});
  Agent agent(server.URL(), R"(,"retry_max_attempts":2)", {"-once"});
  const auto r = agent.Finish();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(testing::LogMessages(r.err),
              ElementsAre("Running once...",
                          MatchesRegex("level=warn event=agent_send_retry attempt=1 max_attempts=2 "
                                       "node=e2e-node delay_ms=50 err=\"server returned 503 Slow "
                                       "Down\""),
                          "Failed to send metrics: send failed after 2 attempts: server returned "
                          "503 Slow Down"));
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(AgentTest, SigintDuringOneShotHasNoEffect) {
  TestServer server;
  server.SetDefault({.delay = milliseconds(500)});
  Agent agent(server.URL(), "", {"-once"});
  ASSERT_TRUE(server.WaitForRequests(1, seconds(20)));
  agent.process().Signal(SIGINT);
  const auto r = agent.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::LogMessages(r.err).back(), "Done");
}

TEST(AgentTest, ContinuousStartLinesShowTheInterval) {
  const struct {
    int interval_sec;
    const char* text;
  } cases[] = {{5, "5s"}, {60, "1m0s"}, {90, "1m30s"}, {3600, "1h0m0s"}};
  for (const auto& c : cases) {
    TestServer server;
    const std::string url =
        "http://user:pw-secret@127.0.0.1:" + std::to_string(server.port()) + "/api/ingest";
    Agent agent(url, ",\"interval_sec\":" + std::to_string(c.interval_sec), {});
    ASSERT_TRUE(agent.process().WaitForStderr("event=agent_send_ok", seconds(20)));
    agent.process().Signal(SIGTERM);
    const auto r = agent.Finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(
        testing::LogMessages(r.err),
        ElementsAre("Starting agent for node: e2e-node",
                    "Sending metrics every " + std::string(c.text) +
                        " to http://user:xxxxx@127.0.0.1:" + std::to_string(server.port()) +
                        "/api/ingest",
                    "level=info event=agent_send_ok attempt=1 node=e2e-node", "Shutting down..."));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("pw-secret")));
    EXPECT_EQ(server.Requests().at(0).HeaderCount("Authorization"), 1);
  }
}

TEST(AgentTest, AFailedCycleIsLoggedAndTheNextTickRuns) {
  TestServer server;
  server.Script({{.status = 401, .reason = "Unauthorized"}});
  Agent agent(server.URL(), R"(,"interval_sec":5)", {});
  ASSERT_TRUE(agent.process().WaitForStderr("event=agent_send_ok", seconds(30)))
      << agent.process().sofar().err;
  agent.process().Signal(SIGTERM);
  const auto r = agent.Finish();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(
      testing::LogMessages(r.err),
      ElementsAre(HasSubstr("Starting agent"), HasSubstr("Sending metrics every 5s"),
                  "Error: send metrics: send failed after 1 attempts: server returned 401 "
                  "Unauthorized",
                  "level=info event=agent_send_ok attempt=1 node=e2e-node", "Shutting down..."));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto gap =
      std::chrono::duration_cast<milliseconds>(requests[1].received - requests[0].received);
  EXPECT_GT(gap.count(), 4000);
  EXPECT_LT(gap.count(), 6000);
}

TEST(AgentTest, SigtermDuringADeliveryLetsTheCycleFinish) {
  TestServer server;
  server.Script({{.status = 500, .reason = "Internal Server Error", .delay = milliseconds(300)},
                 {.delay = milliseconds(300)}});
  Agent agent(server.URL(), R"(,"interval_sec":60)", {});
  ASSERT_TRUE(server.WaitForRequests(1, seconds(20)));
  agent.process().Signal(SIGTERM);
  agent.process().Signal(SIGINT);  // a second signal changes nothing
  const auto r = agent.Finish();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(
      testing::LogMessages(r.err),
      ElementsAre(HasSubstr("Starting agent"), HasSubstr("Sending metrics every 1m0s"),
                  HasSubstr("event=agent_send_retry attempt=1"),
                  "level=info event=agent_send_ok attempt=2 node=e2e-node", "Shutting down..."));
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace harrowlark
