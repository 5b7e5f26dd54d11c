// The gateway binary as an operator meets it: start-up, its refusals, the
// records it prints without a store, token reloads and its stop.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/payload/payload.h"
#include "tests/support/gateway.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "0123456789abcdef-token";

// A record's ts must lie near the gateway's clock.
const std::int64_t kNow = std::time(nullptr);
std::string At(std::int64_t delta) { return std::to_string(kNow + delta); }

std::string Post(int port, const std::string& target, const std::string& token,
                 const std::string& body) {
  return testing::HttpExchange(
      port, "POST", target, token.empty() ? "" : "Authorization: Bearer " + token + "\r\n", body);
}

TEST(GatewayCliTest, AcceptsPrintsAndStopsOnSigterm) {
  testing::Gateway receiver({"--token", std::string(kToken)});
  const int port = receiver.port();
  ASSERT_NE(port, 0);
  EXPECT_THAT(receiver.Log(), HasSubstr("(stores nothing)"));

  const std::string token(kToken);
  EXPECT_EQ(
      testing::StatusOf(Post(port, "/api/ingest", token, R"({"node":"a","ts":)" + At(1) + "}")),
      200);
  EXPECT_EQ(
      testing::StatusOf(Post(port, "/api/ingest", "wrong", R"({"node":"b","ts":)" + At(2) + "}")),
      401);
  const std::string bad =
      Post(port, "/api/ingest", token, R"({"node":"b","ts":)" + At(2) + R"(,"cpu":-1})");
  EXPECT_EQ(testing::StatusOf(bad), 400);
  EXPECT_THAT(bad, HasSubstr("\r\n\r\n\"cpu\" must be a number from 0 to 100\n"));
  EXPECT_EQ(testing::StatusOf(Post(port, "/api/ingest", token, std::string(70000, ' '))), 413);
  EXPECT_EQ(testing::StatusOf(Post(port, "/other", token, R"({"node":"c","ts":)" + At(3) + "}")),
            404);
  EXPECT_EQ(testing::StatusOf(Post(port, "/api/ingest", token,
                                   R"({"ts":)" + At(4) + R"(,"cpu":0.5,"node":"d"})")),
            200);
  const std::string metrics = testing::HttpExchange(port, "GET", "/metrics", "", "");
  EXPECT_THAT(metrics, HasSubstr("\nharrowlark_receiver_records_accepted_total 2\n"));
  EXPECT_THAT(metrics, HasSubstr("\nharrowlark_receiver_refusals_total{reason=\"too_large\"} 1\n"));

  const auto r = receiver.Stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"node":"a","ts":)" + At(1) + "}\n" + R"({"node":"d","ts":)" + At(4) +
                       R"(,"cpu":0.5})" + "\n");
}

TEST(GatewayCliTest, StartUpFailures) {
  testing::TempDir dir;
  const std::string tokens = dir.Write("tokens", "web-01 " + std::string(kToken) + "\n");
  chmod(tokens.c_str(), 0644);
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, "usage: harrowlark-receiver (--token TOKEN | --token-file FILE | --tokens FILE)"},
      {{"--tokens"}, 2, "flag needs a value: --tokens"},
      {{"--tokens", tokens},
       1,
       "read token file: " + tokens + " may be read or written by group or others (mode 0644)"},
      {{"--token", "t", "--store", "ftp://127.0.0.1/write"},
       2,
       "--store must be an http or https URL"},
      {{"--token", "t", "--store", "http://127.0.0.1/write?precision=ms"},
       2,
       "--store must not name a precision"},
  };
  for (const auto& c : cases) {
    const auto r = testing::RunGateway(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.err, Not(HasSubstr(std::string(kToken))));
  }
}

TEST(GatewayCliTest, APortInUseIsAnError) {
  testing::Gateway first({"--token", std::string(kToken)});
  const int port = first.port();
  ASSERT_NE(port, 0);
  const auto second = testing::RunGateway(
      {"--token", std::string(kToken), "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)));
}

TEST(GatewayCliTest, PerNodeTokensAndReloadOnSighup) {
  testing::TempDir dir;
  const auto write_tokens = [&](const std::string& text, mode_t mode) {
    const std::string path = dir.Write("tokens", text);
    chmod(path.c_str(), mode);
    return path;
  };
  const std::string path = write_tokens("# the fleet\nweb-01 tok-web-secret\n", 0600);
  testing::Gateway receiver({"--tokens", path});
  const int port = receiver.port();
  ASSERT_NE(port, 0);
  const auto post = [&](const std::string& token, const std::string& node) {
    return testing::StatusOf(Post(port, "/api/ingest", token,
                                  R"({"node":")" + node + R"(","ts":)" + At(1) + R"(,"cpu":1})"));
  };
  EXPECT_EQ(post("tok-web-secret", "web-01"), 200);
  EXPECT_EQ(post("tok-web-secret", "db-01"), 403);
  EXPECT_EQ(post("tok-db-secret", "db-01"), 401);

  write_tokens("web-01 tok-web-secret\ndb-01 tok-db-secret\n", 0600);
  receiver.process().Signal(SIGHUP);
  ASSERT_TRUE(receiver.WaitForLog("tokens read again, 2 nodes", std::chrono::seconds(10)));
  EXPECT_EQ(post("tok-db-secret", "db-01"), 200);
  EXPECT_EQ(post("tok-db-secret", "web-01"), 403);

  // A bad file keeps the tokens in force.
  write_tokens("db-01 tok-db-secret\nweb-01\n", 0600);
  receiver.process().Signal(SIGHUP);
  ASSERT_TRUE(receiver.WaitForLog(
      "keeping the tokens in force: read token file: " + path + ": line 2: want NODE TOKEN",
      std::chrono::seconds(10)));
  // So does a bad label: the new token on its line opens nothing.
  write_tokens("db-01 tok-db-secret env=prod\nweb-01 tok-web-new env=prod node=web\n", 0600);
  receiver.process().Signal(SIGHUP);
  ASSERT_TRUE(receiver.WaitForLog("keeping the tokens in force: read token file: " + path +
                                      ": line 2: label 2: \"node\" is a label of the gateway's own",
                                  std::chrono::seconds(10)));
  EXPECT_EQ(post("tok-web-new", "web-01"), 401);
  write_tokens("db-01 tok-db-secret\n", 0644);
  receiver.process().Signal(SIGHUP);
  ASSERT_TRUE(receiver.WaitForLog("(mode 0644): chmod 600 it", std::chrono::seconds(10)));
  EXPECT_EQ(post("tok-web-secret", "web-01"), 200);
  EXPECT_EQ(post("tok-db-secret", "db-01"), 200);

  const auto r = receiver.Stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("secret")));
}

TEST(GatewayCliTest, ServesSeveralAgentsAtOnce) {
  testing::TempDir dir;
  const std::string token_file = dir.Write("token", std::string(kToken) + "\n");
  chmod(token_file.c_str(), 0600);
  testing::Gateway receiver({"--token-file", token_file});
  const int port = receiver.port();
  ASSERT_NE(port, 0);
  constexpr int kAgents = 6;
  std::vector<std::unique_ptr<testing::Process>> agents;
  for (int i = 0; i < kAgents; ++i) {
    const std::string config = dir.Write(
        "agent" + std::to_string(i) + ".json",
        R"({"node_name":"node-)" + std::to_string(i) + R"(","server_url":"http://127.0.0.1:)" +
            std::to_string(port) + R"(/api/ingest","token":")" + std::string(kToken) +
            R"(","collect_memory":true,"collect_network":true})");
    agents.push_back(std::make_unique<testing::Process>(
        std::vector<std::string>{HARROWLARK_BINARY, "-once", "-config", config}));
  }
  for (auto& a : agents) {
    const auto r = a->Wait(std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  const auto r = receiver.Stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> nodes;
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t nl = r.out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const auto record = payload::ParseRecord(r.out.substr(at, nl - at));
    ASSERT_TRUE(record) << r.out;
    EXPECT_TRUE(record->ram);
    nodes.push_back(record->node);
    at = nl + 1;
  }
  std::sort(nodes.begin(), nodes.end());
  EXPECT_THAT(nodes,
              ::testing::ElementsAre("node-0", "node-1", "node-2", "node-3", "node-4", "node-5"));
}

}  // namespace
}  // namespace harrowlark
