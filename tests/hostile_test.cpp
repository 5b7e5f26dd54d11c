// The agent end to end against hostile and broken peers on 127.0.0.1: servers
// that never answer, answer garbage, answer too much or too slowly, redirect
// in circles or off the web, present bad certificates, or refuse a tunnel.
// Each run must end in bounded time with a clear error line and no crash,
// and a continuous run must go on to its next cycle.
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/agent_log.h"
#include "tests/support/http_server.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

namespace harrowlark {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Nginx;
using ::testing::Not;
using testing::Process;
using testing::Reply;
using testing::TempDir;
using testing::TestCA;
using testing::TestServer;

constexpr const char kToken[] = "hostile-token-9876543210-secret";
// Each run is bounded by the retries below; this is a generous ceiling on
// top, far below the test's own time limit.
constexpr seconds kBound{20};
// The one-second time limit as libcurl reports it: its clock may read a
// millisecond or so short of the limit when it gives up.
constexpr const char kTimedOut[] =
    "http request: operation timed out after (9[0-9]{2}|1[0-9]{3}) milliseconds.*";

// An agent over a config file written for it: a one-second time limit and
// two attempts 50 ms apart, reading the fixture proc tree.
class Agent {
 public:
  Agent(const std::string& url, const std::string& extra, std::vector<std::string> flags,
        std::vector<std::string> env = {}) {
    const std::string config = dir_.Write(
        "config.json",
        R"({"node_name":"hostile-node","server_url":")" + url + R"(","token":")" + kToken +
            R"(","collect_cpu":false,"collect_memory":true,"collect_network":false,)"
            R"("timeout_sec":1,"retry_max_attempts":2,"retry_base_ms":50,"retry_max_ms":50)" +
            extra + "}");
    std::vector<std::string> argv = {HARROWLARK_BINARY, "-config", config};
    argv.insert(argv.end(), flags.begin(), flags.end());
    started_ = std::chrono::steady_clock::now();
    process_ = std::make_unique<Process>(
        argv, testing::AgentOptions(std::string(HARROWLARK_SOURCE_DIR) + "/testdata/agent/proc",
                                    std::move(env)));
  }

  Process& process() { return *process_; }

  // Waits for the end and checks what every run must hold: it ended on its
  // own, without a signal, within the bound; no secret printed; every log
  // line dated.
  testing::ProcessResult Finish() {
    testing::ProcessResult r = process_->Wait(kBound);
    took_ = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started_);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kToken)));
    testing::LogMessages(r.err);  // every line dated
    return r;
  }
  milliseconds took() const { return took_; }

 private:
  TempDir dir_;
  std::chrono::steady_clock::time_point started_;
  milliseconds took_{0};
  std::unique_ptr<Process> process_;
};

// A head of n bytes or more: a status line and as many fields as it takes.
std::string HugeHead(std::size_t n) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  for (int i = 0; head.size() < n; ++i) {
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  }
  return head + "\r\n";
}

// nginx on three loopback ports, each presenting a certificate that must be
// rejected although the agent trusts the test CA.
class BadCertificates {
 public:
  BadCertificates()
      : self_signed_port_(Nginx::FreePort()),
        expired_port_(Nginx::FreePort()),
        wrong_host_port_(Nginx::FreePort()) {
    const auto server = [](int port, const TestCA::Issued& cert) {
      return "server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " +
             cert.cert + "; ssl_certificate_key " + cert.key + "; location / { return 200; } }\n";
    };
    const std::string san = "DNS:localhost,IP:127.0.0.1";
    nginx_ =
        std::make_unique<Nginx>(server(self_signed_port_, ca_.SelfSigned("self", san)) +
                                    server(expired_port_, ca_.IssueExpired("expired", san)) +
                                    server(wrong_host_port_, ca_.Issue("wrong", "DNS:wrong.test")),
                                std::vector{self_signed_port_, expired_port_, wrong_host_port_});
  }

  const TestCA& ca() const { return ca_; }
  static std::string URL(int port) {
    return "https://127.0.0.1:" + std::to_string(port) + "/api/ingest";
  }
  int self_signed_port() const { return self_signed_port_; }
  int expired_port() const { return expired_port_; }
  int wrong_host_port() const { return wrong_host_port_; }

 private:
  TestCA ca_;
  int self_signed_port_;
  int expired_port_;
  int wrong_host_port_;
  std::unique_ptr<Nginx> nginx_;
};

// One hostile peer: how it is set up, and what the one-shot agent must end
// with.
struct Peer {
  std::string name;
  // Scripts the server (or sets up another peer); returns the server_url and
  // any environment the agent needs.
  std::function<std::pair<std::string, std::vector<std::string>>(TestServer&)> setup;
  // A regex for the error of both attempts; "" when the delivery succeeds.
  std::string cause;
  int requests;  // what the scripted server must have seen; -1: not checked
};

// cause as it shows in a retry line: quoted, so a quote in it is escaped.
std::string Quoted(std::string cause) {
  for (std::size_t at = 0; (at = cause.find("\\\"", at)) != std::string::npos; at += 4) {
    cause.replace(at, 2, "\\\\\\\"");
  }
  return "\"" + cause + "\"";
}

TEST(HostilePeerTest, EachPeerEndsInBoundedTimeWithTheRightError) {
  const BadCertificates tls;
  const std::vector<std::string> trust = {"SSL_CERT_FILE=" + tls.ca().cert_file()};
  const auto plain = [](const Reply& reply) {
    return [reply](TestServer& s) {
      s.SetDefault(reply);
      return std::pair{s.URL(), std::vector<std::string>{}};
    };
  };
  const auto https = [&](int port) {
    return [&trust, port](TestServer&) { return std::pair{BadCertificates::URL(port), trust}; };
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // An escape sequence that sets a terminal's title, and a CSI in its C1 form.
  const std::string escapes =
      "Slow \x1b]0;owned\x07 Down \xc2\x9b"
      "2J";

  const std::vector<Peer> peers = {
      {"accepts and never answers", plain({.delay = seconds(60)}), kTimedOut, 2},
      {"closes in the middle of the head", plain({.raw = "HTTP/1.1 200 OK\r\nContent-Le"}),
       "http request: connection closed before the end of the response head", 2},
      {"garbage status line", plain({.raw = "SSH-2.0-OpenSSH_9.2\r\n\r\n"}),
       "http request: received HTTP/0\\.9 when not allowed", 2},
      {"a 1 MB header block", plain({.raw = HugeHead(1 << 20)}),
       "http request: too large response headers: [0-9]+ > [0-9]+", 2},
      {"a 200 head and an endless body", plain({.endless_body = true}), "", 1},
      {"a redirect loop",
       [](TestServer& s) {
         s.SetDefault({.status = 302, .reason = "Found", .headers = {{"Location", "/again"}}});
         return std::pair{s.URL(), std::vector<std::string>{}};
       },
       "http request: stopped after 10 redirects", 22},
      {"a redirect to file:",
       plain({.status = 307,
              .reason = "Temporary Redirect",
              .headers = {{"Location", "file:///etc/passwd"}}}),
       R"(http request: redirect to unsupported scheme \"file\")", 2},
      {"a redirect to ftp:",
       plain({.status = 301,
              .reason = "Moved Permanently",
              .headers = {{"Location", "ftp://127.0.0.1/ingest"}}}),
       R"(http request: redirect to unsupported scheme \"ftp\")", 2},
      {"a head dribbled out inside the time limit",
       plain({.raw = head, .dribble = milliseconds(5)}), "", 1},
      {"a head dribbled out until just past the time limit",
       plain({.raw = head, .dribble = milliseconds(40)}), kTimedOut, 2},
      {"a self-signed certificate", https(tls.self_signed_port()),
       "http request: SSL certificate problem: self-signed certificate", -1},
      {"an expired certificate", https(tls.expired_port()),
       "http request: SSL certificate problem: certificate has expired", -1},
      {"a certificate for another host", https(tls.wrong_host_port()),
       "http request: SSL: no alternative certificate subject name matches target host "
       "name '127\\.0\\.0\\.1'",
       -1},
      {"terminal escapes in the reason phrase", plain({.status = 429, .reason = escapes}),
       "server returned 429 Slow \uFFFD\\]0;owned\uFFFD Down \uFFFD2J", 2},
      {"a proxy that refuses CONNECT",
       [](TestServer& proxy) {
         proxy.SetDefault({.status = 403, .reason = "Forbidden"});
         return std::pair{std::string("https://ingest.test/api/ingest"),
                          std::vector<std::string>{"HTTPS_PROXY=" + proxy.URL("")}};
       },
       "http request: CONNECT tunnel failed, response 403", 2},
  };

  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    TestServer server;
    const auto [url, env] = p.setup(server);
    Agent agent(url, "", {"-once"}, env);
    const auto r = agent.Finish();
    std::cout << "[ peer     ] " << p.name << " -> " << testing::LogMessages(r.err).back() << " ("
              << agent.took().count() << " ms)\n";
    EXPECT_LT(agent.took(), kBound);
    const auto messages = testing::LogMessages(r.err);
    if (p.cause.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_THAT(
          messages,
          ElementsAre("Running once...",
                      "level=info event=agent_send_ok attempt=1 node=hostile-node", "Done"));
    } else {
      // Retried once, then fatal, with the same error.
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(
          messages,
          ElementsAre(
              "Running once...",
              MatchesRegex("level=warn event=agent_send_retry attempt=1 "
                           "max_attempts=2 node=hostile-node delay_ms=50 err=" +
                           Quoted(p.cause)),
              MatchesRegex("Failed to send metrics: send failed after 2 attempts: " + p.cause)));
    }
    if (p.requests >= 0) {
      EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(p.requests));
    }
  }
}

TEST(HostilePeerTest, AContinuousRunGoesOnToItsNextCycle) {
  const struct {
    std::string name;
    Reply reply;
    std::string cause;
  } peers[] = {
      {"accepts and never answers",
       {.delay = seconds(60)},
       kTimedOut},
      {"closes in the middle of the head",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Le"},
       "http request: connection closed before the end of the response head"},
  };
  // The runs overlap, so the suite waits for one interval, not one each.
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& p : peers) {
    servers.push_back(std::make_unique<TestServer>());
    servers.back()->Script({p.reply, p.reply});  // both attempts of the first cycle
    agents.push_back(std::make_unique<Agent>(servers.back()->URL(), R"(,"interval_sec":5)",
                                             std::vector<std::string>{}));
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    SCOPED_TRACE(peers[i].name);
    Agent& agent = *agents[i];
    EXPECT_TRUE(agent.process().WaitForStderr("event=agent_send_ok", seconds(30)))
        << agent.process().sofar().err;
    agent.process().Signal(SIGTERM);
    const auto r = agent.Finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(
        testing::LogMessages(r.err),
        ElementsAre(
            HasSubstr("Starting agent"), HasSubstr("Sending metrics every 5s"),
            MatchesRegex("level=warn event=agent_send_retry attempt=1 .*"),
            MatchesRegex("Error: send metrics: send failed after 2 attempts: " + peers[i].cause),
            "level=info event=agent_send_ok attempt=1 node=hostile-node", "Shutting down..."))
        << r.err;
    EXPECT_EQ(servers[i]->Requests().size(), 3u);
  }
}

}  // namespace
}  // namespace harrowlark
