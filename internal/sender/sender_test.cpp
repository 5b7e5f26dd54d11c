/*
 * Runs whole deliveries against local servers and checks them from three sides: the error Send
 * returns, the log lines it writes and the requests the server recorded. The fixture gives each
 * test its own context, log and server, and Make and SendFails build a Sender and run a Send that
 * must fail. Expected delays are exact numbers, so they depend on a configuration without jitter.
 * Tests about time use a lower bound, or an upper bound with ample slack, so that a slow machine
 * does not fail them. The last test uses an nginx site for TLS and HTTP/2.
 */
#include "internal/sender/sender.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/nginx.h"
#include "tests/support/sender_fixtures.h"

namespace harrowlark::sender {
namespace {

using std::chrono::milliseconds;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using sender::fixtures::kToken;
using sender::fixtures::LogCapture;
using sender::fixtures::TestConfig;
using testing::RefusingPort;
using testing::Reply;
using testing::TestServer;

// RAMPercent and NetTxBytes are left at zero on purpose: kExampleBody must then have no "ram" and
// no "net_tx_total" key.
const collector::Metrics kExample = {.NodeName = "web-01",
                                     .Timestamp = 1700000000,
                                     .CPUPercent = 12.5,
                                     .DiskPercent = 63.25,
                                     .NetRxBytes = 1024};
constexpr std::string_view kExampleBody =
    R"({"node":"web-01","ts":1700000000,"cpu":12.5,"disk":63.25,"net_rx_total":1024})";

// The text inside a %q form that escapes nothing but quotes and backslashes.
std::string Unquote(std::string_view q) {
  EXPECT_TRUE(q.size() >= 2 && q.front() == '"' && q.back() == '"') << q;
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    // Skipping the backslash copies whatever follows it, so a\"b becomes a"b and a doubled
    // backslash becomes one.
    if (q[i] == '\\') ++i;
    out += q[i];
  }
  return out;
}

class SenderTest : public ::testing::Test {
 protected:
  // Runs after every test of the fixture, so a token in the log fails even a test that never looks
  // for it. It sees only what was logged since the last Clear.
  void TearDown() override { EXPECT_THAT(log_.Text(), Not(HasSubstr(kToken))); }

  // A Sender whose client sees no proxy and trusts what env says.
  Sender Make(const config::Config& cfg, httpclient::Environment env = {}) {
    // The empty environment is passed explicitly; New's default would read the process's own, and
    // a proxy set on the build machine could then change the results.
    auto s = New(std::make_shared<const config::Config>(cfg), log_.logger(), std::move(env));
    // A function that returns a value cannot use ASSERT macros, so it throws, which GoogleTest
    // reports as a failure of the test.
    if (!s) throw std::runtime_error(s.error().Text());
    return std::move(*s);
  }
  // Runs a Send that must fail and returns its error; the token must not show.
  base::Error SendFails(Sender& s, const collector::Metrics& m = kExample) {
    auto sent = s.Send(ctx_, m);
    if (sent) throw std::runtime_error("Send succeeded");
    EXPECT_THAT(sent.error().Text(), Not(HasSubstr(kToken)));
    return sent.error();
  }

  base::Context ctx_ = base::Context::New().value();
  // The Sender keeps a pointer to this logger. As a fixture member it outlives the Senders, which
  // are locals of the test bodies.
  LogCapture log_;
  TestServer server_;
};

TEST_F(SenderTest, PostsThePayloadWithExactlyTheseFields) {
  // The query is part of the URL to show that it reaches the server unchanged in the request
  // target.
  Sender s = Make(TestConfig(server_.URL("/api/ingest?src=a&b=1")));
  ASSERT_TRUE(s.Send(ctx_, kExample));
  ASSERT_TRUE(s.Send(ctx_, kExample));

  const auto got = server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/ingest?src=a&b=1");
    EXPECT_EQ(r.version, "HTTP/1.1");
    auto headers = r.headers;
    // Sorting makes the comparison independent of the order in which the fields were sent.
    // Comparing the whole list also catches a field that should not be there, such as a default
    // Accept.
    std::sort(headers.begin(), headers.end());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Accept-Encoding", "gzip"},
        {"Authorization", std::string("Bearer ") + kToken},
        {"Content-Length", std::to_string(kExampleBody.size())},
        {"Content-Type", "application/json"},
        {"Host", "127.0.0.1:" + std::to_string(server_.port())},
        {"User-Agent", "Harrowlark/1.0"},
    };
    EXPECT_EQ(headers, want);
    EXPECT_EQ(r.body, kExampleBody);
    EXPECT_EQ(r.connection, 1);  // the connection is kept for the next Send
  }
  // Both lines say attempt=1, because the count starts afresh with each Send.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>(2, "level=info event=agent_send_ok attempt=1 node=web-01"));
}

// Only 200 is success: 201 and 204 fail at the first attempt, since they are neither 429 nor in
// the 5xx range. The last row allows a single attempt, so even a retryable 503 ends without a
// retry line.
TEST_F(SenderTest, StatusDecidesWhetherToRetry) {
  const struct {
    int status;
    // The row with an empty reason still expects the standard phrase "Service Unavailable" in the
    // error.
    std::string reason;
    std::optional<bool> retry_on_5xx;
    int max_attempts;
    int attempts;       // made by Send
    std::string error;  // after "send failed after N attempts: "; "" for success
  } cases[] = {
      {200, "OK", true, 3, 1, ""},
      {201, "Created", true, 3, 1, "server returned 201 Created"},
      {204, "No Content", true, 3, 1, "server returned 204 No Content"},
      {304, "Not Modified", true, 3, 1, "server returned 304 Not Modified"},
      {401, "Unauthorized", true, 4, 1, "server returned 401 Unauthorized"},
      {429, "Too Many Requests", false, 3, 3, "server returned 429 Too Many Requests"},
      {503, "Slow Down", false, 3, 1, "server returned 503 Slow Down"},
      {503, "", std::nullopt, 3, 1, "server returned 503 Service Unavailable"},
      {500, "Internal Server Error", true, 3, 3, "server returned 500 Internal Server Error"},
      {599, "Whatever", true, 3, 3, "server returned 599 Whatever"},
      {499, "Client Closed Request", true, 3, 1, "server returned 499 Client Closed Request"},
      {600, "Beyond", true, 3, 1, "server returned 600 Beyond"},
      {503, "Service Unavailable", true, 1, 1, "server returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + " " + c.reason;
    // A server per row, hiding the fixture's, lets the request count at the end of the loop start
    // from zero.
    TestServer server;
    server.SetDefault({.status = c.status, .reason = c.reason, .body = "any body"});
    log_.Clear();
    config::Config cfg = TestConfig(server.URL());
    cfg.RetryOn5xx = c.retry_on_5xx;
    cfg.RetryMaxAttempts = c.max_attempts;
    Sender s = Make(cfg);

    const auto sent = s.Send(ctx_, kExample);
    std::vector<std::string> want_lines;
    // One retry line is due for each attempt that another one follows, so three attempts give
    // lines for 1 and 2. Their delays, 1 << 0 and 1 << 1, are 1 ms and 2 ms, which relies on
    // TestConfig's base delay being 1 ms.
    for (int a = 1; a < c.attempts; ++a) {
      want_lines.push_back("level=warn event=agent_send_retry attempt=" + std::to_string(a) +
                           " max_attempts=" + std::to_string(c.max_attempts) +
                           " node=web-01 delay_ms=" + std::to_string(1 << (a - 1)) + " err=\"" +
                           c.error + "\"");
    }
    if (c.error.empty()) {
      // The error text is read only if the expectation fails, and then there is an error to read.
      EXPECT_TRUE(sent) << what << ": " << sent.error().Text();
      want_lines.push_back("level=info event=agent_send_ok attempt=1 node=web-01");
    } else {
      ASSERT_FALSE(sent) << what;
      EXPECT_EQ(sent.error().Text(),
                "send failed after " + std::to_string(c.attempts) + " attempts: " + c.error)
          << what;
      // The status must still be found beneath the "send failed after" wrapper, so that callers
      // need not parse the text.
      EXPECT_EQ(base::FindHttpStatus(sent.error()), c.status) << what;
    }
    EXPECT_EQ(log_.Lines(), want_lines) << what;
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(c.attempts)) << what;
  }
}

TEST_F(SenderTest, RetriesWaitTheBackoffAndRepeatTheSameBytes) {
  server_.SetDefault({.status = 503, .reason = "Service Unavailable"});
  config::Config cfg = TestConfig(server_.URL());
  // Delays this long can be told apart from the time of a local exchange. The third would be 50 <<
  // 2 = 200, so the maximum of 120 shows the cap at work.
  cfg.RetryBaseMs = 50;
  cfg.RetryMaxMs = 120;
  Sender s = Make(cfg);

  EXPECT_EQ(SendFails(s).Text(),
            "send failed after 4 attempts: server returned 503 Service "
            "Unavailable");
  const std::int64_t delays[] = {50, 100, 120};  // doubled, then capped
  const auto lines = log_.Lines();
  const auto got = server_.Requests();
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i], "level=warn event=agent_send_retry attempt=" + std::to_string(i + 1) +
                            " max_attempts=4 node=web-01 delay_ms=" + std::to_string(delays[i]) +
                            " err=\"server returned 503 Service Unavailable\"");
    // The wait that follows the line is the one it names.
    const auto gap = got[i + 1].received - got[i].received;
    // The gap between two arrivals covers the first answer as well as the wait, so it cannot be
    // shorter than the delay. The 2000 ms added to the upper bound leaves room for a busy machine.
    EXPECT_GE(gap, milliseconds(delays[i]));
    EXPECT_LT(gap, milliseconds(delays[i] + 2000));
  }
  for (const auto& r : got) {
    EXPECT_EQ(r.body, kExampleBody);
    // A 503 does not cost the connection: all four attempts share the first one.
    EXPECT_EQ(r.connection, 1);
  }
}

// Three failures without an HTTP status: a refused connection, a connection closed without a
// reply, and a request that could not be built because the token has a line feed in it.
// isRetryable accepts each for want of a status, so all use up their four attempts.
TEST_F(SenderTest, FailuresWithoutAnAnswerAreRetried) {
  RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  const struct {
    std::string name;
    std::string url;
    std::string token;
    std::string error;  // regex for the last attempt's error
  } cases[] = {
      {"refused", refusing.URL(), kToken,
       "http request: failed to connect to 127\\.0\\.0\\.1 port " + port + " .*"},
      {"closed", server_.URL(), kToken, "http request: empty reply from server"},
      {"bad token", server_.URL(), std::string("tok\n") + kToken,
       "http request: invalid value for header field \"Authorization\""},
  };
  // Applies to the "closed" row, the only one whose requests reach this server.
  server_.SetDefault({.close = true});
  for (const auto& c : cases) {
    log_.Clear();
    config::Config cfg = TestConfig(c.url);
    cfg.Token = c.token;
    Sender s = Make(cfg);
    const base::Error err = SendFails(s);
    EXPECT_THAT(err.Text(), MatchesRegex("send failed after 4 attempts: " + c.error)) << c.name;
    // These are retried as failures without a status, not as timeouts.
    EXPECT_FALSE(base::IsTimeout(err)) << c.name;
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 3u) << c.name;
    for (int a = 1; a <= 3; ++a) {
      const std::string head =
          "level=warn event=agent_send_retry attempt=" + std::to_string(a) +
          " max_attempts=4 node=web-01 delay_ms=" + std::to_string(1 << (a - 1)) + " err=";
      // Asserted before the cut below, because substr throws when the line is shorter than head.
      ASSERT_TRUE(lines[a - 1].starts_with(head)) << lines[a - 1];
      // The log holds the error in quoted form, with the quotes around Authorization escaped.
      // Unquoting it allows the same pattern to serve for the log and for the returned error.
      EXPECT_THAT(Unquote(lines[a - 1].substr(head.size())), MatchesRegex(c.error)) << c.name;
    }
    // Checked per row, since the Clear at the start of the next row would remove these lines
    // before TearDown sees them.
    EXPECT_THAT(log_.Text(), Not(HasSubstr(kToken)));
  }
  EXPECT_EQ(server_.Requests().size(), 4u);  // the bad token never left the process
}

TEST_F(SenderTest, RecordsThatCannotBeSentMakeNoRequest) {
  Sender s = Make(TestConfig(server_.URL()));
  // {"node":"<name>","ts":0} is 18 bytes around the name.
  const collector::Metrics at_limit = {.NodeName = std::string(kMaxPayloadBytes - 18, 'a')};
  // The name has 1048558 bytes, which makes the body exactly 1048576: the limit itself must still
  // be accepted.
  ASSERT_TRUE(s.Send(ctx_, at_limit));
  const auto got = server_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.size(), kMaxPayloadBytes);
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(kMaxPayloadBytes));
  // Neither count can be negative, so a sum of zero means both fields are absent. A body this
  // large could tempt an HTTP client to ask first with Expect or to send it in chunks.
  EXPECT_EQ(got[0].HeaderCount("Expect") + got[0].HeaderCount("Transfer-Encoding"), 0);

  // Rows are pairs, built by a constructor call: an aggregate row built in place
  // makes GCC 12 at -O3 warn that its strings may be destroyed uninitialised
  // (on the path that unwinds a half-built table; a false positive).
  const std::pair<collector::Metrics, std::string> cases[] = {
      {{.NodeName = std::string(kMaxPayloadBytes - 17, 'a')}, "payload too large: 1048577 bytes"},
      {{.NodeName = "n", .CPUPercent = std::nan("")}, "marshal metrics: cpu: cannot encode NaN"},
  };
  // A name one byte longer gives 1048577 bytes. Neither error has the "send failed after" prefix,
  // because Send returns before its loop.
  for (const auto& [m, error] : cases) EXPECT_EQ(SendFails(s, m).Text(), error);
  // Still the one request from the accepted record above.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SenderTest, ServerSlowerThanTheTimeLimit) {
  // The answer would take 5 seconds, far beyond the 300 ms limit set below, so each attempt has to
  // time out.
  server_.SetDefault({.delay = std::chrono::seconds(5)});
  config::Config cfg = TestConfig(server_.URL());
  cfg.Timeout = base::Duration::Milliseconds(300);
  cfg.RetryMaxAttempts = 2;
  Sender s = Make(cfg);

  const auto start = Clock::now();
  const base::Error err = SendFails(s);
  // Two attempts of 300 ms and a 1 ms wait need about 0.6 s. Staying under 4 s shows that not even
  // one answer was waited for.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  // The timeout must remain recognisable through both wrappers, "http request" and "send failed
  // after".
  EXPECT_TRUE(base::IsTimeout(err));
  const std::string timed_out = "http request: operation timed out after [0-9]+ milliseconds.*";
  EXPECT_THAT(err.Text(), MatchesRegex("send failed after 2 attempts: " + timed_out));
  const auto lines = log_.Lines();
  // The second attempt is the last, so only the first one logs a retry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("level=warn event=agent_send_retry attempt=1 max_attempts=2 "
                                     "node=web-01 delay_ms=1 err=\"" +
                                     timed_out + "\""));
  // The server records a request even if its client has given up on the answer.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(SenderTest, CancellationEndsTheWait) {
  server_.SetDefault({.status = 503, .reason = "Service Unavailable"});
  config::Config cfg = TestConfig(server_.URL());
  // A wait of 60 s is twice the bound checked below, so the test passes only if the cancellation
  // cuts it short.
  cfg.RetryBaseMs = 60000;
  cfg.RetryMaxMs = 60000;
  Sender s = Make(cfg);

  // Waiting for the first request ensures that the cancellation comes after delivery has begun. It
  // may arrive while the 503 is still on its way or during the wait; isRetryable accepts a
  // cancelled exchange, so both lead to ctx.Sleep.
  std::thread canceler([&] {
    server_.WaitForRequests(1, std::chrono::seconds(30));
    ctx_.Cancel();
  });
  const auto start = Clock::now();
  const base::Error err = SendFails(s);
  // The lambda refers to the fixture's members, so the thread has to finish before the test does.
  canceler.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(err.Text(), "send canceled: context canceled");
  EXPECT_TRUE(base::IsCanceled(err));
  // No second attempt is made once the wait has failed.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SenderTest, OverTlsTheCertificateIsVerified) {
  testing::IngestSite site;
  config::Config cfg = TestConfig(site.HttpsURL());
  cfg.RetryMaxAttempts = 2;

  // The system's authorities do not know the test CA: a transport failure,
  // retried.
  Sender unverified = Make(cfg);
  const std::string problem =
      "http request: SSL certificate problem: unable to get local issuer "
      "certificate";
  // Verification fails before any HTTP status exists, which makes it retryable like a refused
  // connection; two attempts are allowed here.
  EXPECT_EQ(SendFails(unverified).Text(), "send failed after 2 attempts: " + problem);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"level=warn event=agent_send_retry attempt=1 "
                                                   "max_attempts=2 node=web-01 delay_ms=1 err=\"" +
                                                   problem + "\""});
  // The handshake fails before the request is sent, so nginx has nothing to log and the token has
  // not left the client.
  EXPECT_TRUE(site.nginx().AccessLog().empty());

  // Trusted through SSL_CERT_FILE, the POST goes out over HTTP/2.
  log_.Clear();
  // Only the environment differs from the first Sender; the configuration is the same, so the
  // trust store alone accounts for the success.
  Sender s = Make(cfg, httpclient::Environment{.ca_file = site.ca().cert_file()});
  const auto sent = s.Send(ctx_, kExample);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"level=info event=agent_send_ok attempt=1 node=web-01"});
  // nginx writes its access line when it finishes a request, which can be after the client has the
  // answer, hence the wait before reading the log.
  ASSERT_TRUE(site.nginx().WaitForLog(1, std::chrono::seconds(10)));
  // Comparing the whole log also shows that the two failed attempts left no line.
  EXPECT_EQ(site.nginx().AccessLog(), std::vector<std::string>{std::to_string(site.https_port()) +
                                                               " HTTP/2.0 POST /api/ingest 200"});
}

}  // namespace
}  // namespace harrowlark::sender
