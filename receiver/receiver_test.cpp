#include "receiver/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace harrowlark::receiver {
namespace {

constexpr std::string_view kToken = "0123456789abcdef-token";

TEST(JudgeTest, TokenThenBody) {
  const std::string auth = "Bearer " + std::string(kToken);
  const struct {
    std::string authorization;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {auth, R"({"node":"web-01","ts":1700000000,"cpu":12.5})", 200,
       R"({"node":"web-01","ts":1700000000,"cpu":12.5})"},
      {auth, "{\"node\":\"\\u003c\",\"ts\":-1}", 200, R"({"node":"<","ts":-1})"},
      {"", R"({"node":"a","ts":1})", 401, "missing or wrong bearer token"},
      {"Bearer", R"({"node":"a","ts":1})", 401, "missing or wrong bearer token"},
      {"Basic " + std::string(kToken), R"({"node":"a","ts":1})", 401,
       "missing or wrong bearer token"},
      {auth + "x", R"({"node":"a","ts":1})", 401, "missing or wrong bearer token"},
      {auth.substr(0, auth.size() - 1), R"({"node":"a","ts":1})", 401,
       "missing or wrong bearer token"},
      {auth, "", 400, "body is not a JSON object"},
      {auth, "[1]", 400, "body is not a JSON object"},
      {auth, R"({"node":"a","ts":1} x)", 400, "body is not a JSON object"},
      {auth, R"({"ts":1})", 400, "body lacks a \"node\" string"},
      {auth, R"({"node":"a","ts":"1"})", 400, "body lacks a \"ts\" integer"},
  };
  for (const auto& c : cases) {
    const Verdict v = Judge(c.authorization, c.body, kToken);
    EXPECT_EQ(v.status, c.status) << c.authorization << " " << c.body;
    EXPECT_EQ(v.detail, c.detail) << c.authorization << " " << c.body;
  }
}

TEST(ParseArgsTest, Errors) {
  EXPECT_EQ(ParseArgs({}).error().Text(), "a token is required (--token or --token-file)");
  EXPECT_EQ(ParseArgs({"--token"}).error().Text(), "missing value for --token");
  EXPECT_EQ(ParseArgs({"--token", "t", "--listen", "8080"}).error().Text(),
            "--listen wants ADDR:PORT, got 8080");
  EXPECT_EQ(ParseArgs({"--token", "t", "--bogus", "1"}).error().Text(),
            "unknown argument: --bogus");
  const auto ok = ParseArgs({"--token", "t", "--listen", "127.0.0.1:0", "--path", "/in"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 0);
  EXPECT_EQ(ok->path, "/in");
}

// One request over a fresh connection; returns the status line.
std::string Post(int port, const std::string& target, const std::string& auth,
                 const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              (auth.empty() ? "" : "Authorization: " + auth + "\r\n") +
                              "Content-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  [[maybe_unused]] ssize_t n = write(fd, request.data(), request.size());
  std::string response;
  char buf[4096];
  while ((n = read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return response.substr(0, response.find("\r\n"));
}

// Waits for the receiver to listen and returns its port, 0 when it did not.
int StartReceiver(testing::Process& receiver) {
  EXPECT_TRUE(receiver.WaitForStderr("(stores nothing)", std::chrono::seconds(10)))
      << receiver.sofar().err;
  const std::string& err = receiver.sofar().err;
  const auto at = err.find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::stoi(err.substr(at + 17));
}

TEST(ReceiverBinaryTest, AcceptsPrintsAndStopsOnSigterm) {
  testing::Process receiver(
      {HARROWLARK_RECEIVER, "--token", std::string(kToken), "--listen", "127.0.0.1:0"});
  const int port = StartReceiver(receiver);
  ASSERT_NE(port, 0);

  const std::string auth = "Bearer " + std::string(kToken);
  EXPECT_EQ(Post(port, "/api/ingest", auth, R"({"node":"a","ts":1})"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Post(port, "/api/ingest", "Bearer wrong", R"({"node":"b","ts":2})"),
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Post(port, "/api/ingest", auth, "{"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Post(port, "/other", auth, R"({"node":"c","ts":3})"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Post(port, "/api/ingest", auth, R"({"node":"d","ts":4})"), "HTTP/1.1 200 OK");

  receiver.Signal(SIGTERM);
  const auto r = receiver.Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"node\":\"a\",\"ts\":1}\n{\"node\":\"d\",\"ts\":4}\n");
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(std::string(kToken))));
}

TEST(ReceiverBinaryTest, APortInUseIsAnError) {
  testing::Process first(
      {HARROWLARK_RECEIVER, "--token", std::string(kToken), "--listen", "127.0.0.1:0"});
  const int port = StartReceiver(first);
  ASSERT_NE(port, 0);
  const auto second = testing::RunProcess({HARROWLARK_RECEIVER, "--token", std::string(kToken),
                                           "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err,
              ::testing::HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)));
}

TEST(ReceiverBinaryTest, ServesSeveralAgentsAtOnce) {
  testing::TempDir dir;
  dir.Write("token", std::string(kToken) + "\n");
  testing::Process receiver(
      {HARROWLARK_RECEIVER, "--token-file", dir.File("token"), "--listen", "127.0.0.1:0"});
  const int port = StartReceiver(receiver);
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
  receiver.Signal(SIGTERM);
  const auto r = receiver.Wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> nodes;
  for (std::size_t at = 0; at < r.out.size();) {
    const std::size_t nl = r.out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    const Verdict v = Judge("Bearer " + std::string(kToken), r.out.substr(at, nl - at), kToken);
    EXPECT_EQ(v.status, 200) << r.out;
    nodes.push_back(r.out.substr(at + 9, 6));  // {"node":"node-N"
    at = nl + 1;
  }
  std::sort(nodes.begin(), nodes.end());
  EXPECT_THAT(nodes,
              ::testing::ElementsAre("node-0", "node-1", "node-2", "node-3", "node-4", "node-5"));
}

}  // namespace
}  // namespace harrowlark::receiver
