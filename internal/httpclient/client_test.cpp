/*
 * Runs a real Client against a TestServer on the loopback address and checks both sides: what the
 * server read and what Do returned. Replies queued with Script are used up in order, and
 * SetDefault sets the one for requests beyond them. Requests() then lists what arrived, oldest
 * first, with the number of the connection that carried it, which is how the tests tell a reused
 * connection from a new one. Time bounds are set between the limit under test and the next longer
 * one, so a test passes only if the right limit ended the exchange.
 */
#include "internal/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/httpclient_testing.h"

namespace harrowlark::httpclient {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using testing::Reply;
using testing::TestServer;

// Compares the complete set of header fields instead of looking up single ones, so a field libcurl
// adds by itself, such as Accept, fails the test just as a missing one does.
TEST(ClientTest, SendsOnlyTheRequestsFieldsAndItsOwnThree) {
  TestServer server;
  auto client = NewClient();
  auto req = Request::New("POST", server.URL("/in?a=1"), "{}");
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->SetHeader("X-One", "1"));
  ASSERT_TRUE(req->SetHeader("x-one", "2"));  // replaces, any letter case
  // libcurl reads a header line with nothing after the colon as an order to leave the field out,
  // so an empty value needs its own form to reach the server at all.
  ASSERT_TRUE(req->SetHeader("X-Empty", ""));
  ASSERT_TRUE(client->Do(base::Context::New().value(), *req));

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/in?a=1");
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> headers = got[0].headers;
  // The order of the fields is not checked. Sorting goes by byte value, where capitals come before
  // small letters, so x-one stands last in want.
  std::sort(headers.begin(), headers.end());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Accept-Encoding", "gzip"},
      {"Content-Length", "2"},
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"X-Empty", ""},
      {"x-one", "2"},
  };
  EXPECT_EQ(headers, want);
  EXPECT_EQ(got[0].body, "{}");
}

// libcurl by default resolves dot segments before it sends a path: /api/./x/../ingest would arrive
// as /api/ingest. The first cases fail if that default comes back. An empty path still has to
// become "/", as a request line needs a target.
TEST(ClientTest, TheTargetIsThePathAndQueryAsWritten) {
  TestServer server;
  auto client = NewClient();
  const struct {
    std::string path;    // after "http://127.0.0.1:port"
    std::string target;  // as the server reads it
  } cases[] = {
      {"/api/./x/../ingest", "/api/./x/../ingest"},
      {"/api/ingest/v1/..", "/api/ingest/v1/.."},
      {"//api//ingest", "//api//ingest"},
      {"", "/"},
      {"/a%2fb/%7e", "/a%2fb/%7e"},
      // What may not stand in a path is escaped, in capitals; nothing else.
      {"/caf\xc3\xa9/{x}|\"^`", "/caf%C3%A9/%7Bx%7D%7C%22%5E%60"},
      {"/in!$&'()*+,;=:@~", "/in!$&'()*+,;=:@~"},
      {"/in?a=./..&b=caf\xc3\xa9", "/in?a=./..&b=caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const auto resp =
        client->Do(base::Context::New().value(), NewRequest("POST", server.URL(c.path), "{}"));
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Text();
    EXPECT_EQ(server.Requests().back().target, c.target) << c.path;
  }

  // A redirect that keeps the path keeps it as written.
  server.Script({Redirect(307, "?page=2")});
  ASSERT_TRUE(client->Do(base::Context::New().value(),
                         NewRequest("POST", server.URL("/api/./x/../ingest?page=1"), "{}")));
  auto got = server.Requests();
  // One Do made two requests here, the original and then its redirect. A Location of just
  // "?page=2" replaces the query and leaves the path alone, dot segments included.
  EXPECT_EQ(got[got.size() - 2].target, "/api/./x/../ingest?page=1");
  EXPECT_EQ(got.back().target, "/api/./x/../ingest?page=2");

  // So does a proxy's absolute form.
  auto proxied = NewClient(base::Duration::Seconds(10), Env({{"HTTP_PROXY", server.URL("")}}));
  // The test server plays the proxy. A plain http request through a proxy carries the absolute URL
  // as its target, and the host name is left for the proxy to resolve, so ingest.test need not
  // exist.
  ASSERT_TRUE(proxied->Do(base::Context::New().value(),
                          NewRequest("POST", "http://ingest.test/api/./x/../ingest", "{}")));
  EXPECT_EQ(server.Requests().back().target, "http://ingest.test/api/./x/../ingest");
}

// A CR or LF inside a value would end the field early and let the rest be read as another header
// line, so the exchange has to fail before anything is sent.
TEST(ClientTest, RefusedFieldValuesAreNeverSent) {
  TestServer server;
  auto client = NewClient();
  for (const std::string_view value : {"Bearer sec\nret", "Bearer sec\rret", "sec\x7fret"}) {
    const Request req =
        NewRequest("POST", server.URL(), "{}", {{"Authorization", std::string(value)}});
    const auto resp = client->Do(base::Context::New().value(), req);
    ASSERT_FALSE(resp);
    // The whole text is compared: it names the field but must not repeat the value, which here
    // stands for a credential.
    EXPECT_EQ(resp.error().Text(), R"(invalid value for header field "Authorization")");
    EXPECT_FALSE(base::IsTimeout(resp.error()));
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(ClientTest, StatusIsTheCodeAndReasonAsSent) {
  TestServer server;
  auto client = NewClient();
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // \x07 directly before the D of Down would be read as one longer escape.
  const struct {
    int code;
    std::string reason;
    std::string status;
  } cases[] = {
      {200, "OK", "200 OK"},
      {503, "Slow Down", "503 Slow Down"},
      {401, "unauthorised, try again", "401 unauthorised, try again"},
      {503, "", "503 Service Unavailable"},  // no reason phrase: the standard one
      {599, "", "599"},                      // and none exists for this code
      {600, "Beyond", "600 Beyond"},
      // Nothing a terminal would act on gets through: C0 and C1 controls,
      // DEL, bytes that are not UTF-8.
      {503,
       "Slow\x1b]0;owned\x07"
       "Down",
       "503 Slow\uFFFD]0;owned\uFFFDDown"},
      {503,
       "a\x7f\xc2\x9b"
       "b\xff\xc3(c",
       "503 a\uFFFD\uFFFDb\uFFFD\uFFFD(c"},
      {503, "Caf\xc3\xa9 ferm\xc3\xa9", "503 Caf\xc3\xa9 ferm\xc3\xa9"},
  };
  const auto req = Request::New("GET", server.URL());
  ASSERT_TRUE(req);
  // One client runs through all the cases, so a reason phrase left over from the exchange before
  // would show up, for instance where 503 without a reason follows 401 with one.
  for (const auto& c : cases) {
    server.Script({{.status = c.code, .reason = c.reason, .body = "ignored"}});
    const auto resp = client->Do(base::Context::New().value(), *req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_code, c.code);
    // Each offending unit turns into one U+FFFD. In "a\x7f\xc2\x9bb\xff\xc3(c" these are DEL, the
    // two-byte C1 control, the stray 0xff and the 0xc3 that lacks its second byte; the "(" after
    // it is kept.
    EXPECT_EQ(resp->status, c.status);
  }
  // One connection served every exchange.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.connection, 1);

  // libcurl lets more than one blank pass before the code.
  server.Script({{.raw = "HTTP/1.1  503 Busy\r\nContent-Length: 0\r\n\r\n"}});
  const auto resp = client->Do(base::Context::New().value(), *req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 503);
  EXPECT_EQ(resp->status, "503 Busy");
}

// The same client goes through one failure after another, so each step also shows that the failure
// before it left the handle fit for use.
TEST(ClientTest, TransportFailures) {
  TestServer server;
  auto client = NewClient(base::Duration::Milliseconds(200));
  const auto req = Request::New("GET", server.URL());
  ASSERT_TRUE(req);

  server.Script({{.delay = std::chrono::seconds(5)}});
  const auto start = std::chrono::steady_clock::now();
  auto resp = client->Do(base::Context::New().value(), *req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::IsTimeout(resp.error()));
  EXPECT_THAT(resp.error().Text(), HasSubstr("timed out"));
  // The server would answer after 5 s and the client's limit is 200 ms. A bound of 4 s proves that
  // Do did not wait for the server and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  server.Script({{.close = true}});
  resp = client->Do(base::Context::New().value(), *req);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(base::IsTimeout(resp.error()));
  EXPECT_EQ(resp.error().Text(), "empty reply from server");

  // A head cut short is no answer, whatever its status line says.
  const std::string cut_head = "connection closed before the end of the response head";
  // Whole lines make the difference. The first cut has no line end, so it is reported like a
  // connection closed without a byte; the other two got a complete status line through and are
  // reported as a head cut short.
  const std::pair<std::string, std::string> cuts[] = {
      {"HTTP/1.1 200", "empty reply from server"},
      {"HTTP/1.1 200 OK\r\n", cut_head},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A", cut_head},
  };
  for (const auto& [cut, text] : cuts) {
    server.Script({{.raw = cut}});
    resp = client->Do(base::Context::New().value(), *req);
    ASSERT_FALSE(resp) << cut;
    EXPECT_FALSE(base::IsTimeout(resp.error()));
    EXPECT_EQ(resp.error().Text(), text);
  }

  base::Context canceled = base::Context::New().value();
  // Cancelled before Do is even called: the outcome must be the cancellation, kept apart from a
  // timeout, although this client has a very short time limit as well.
  canceled.Cancel();
  resp = client->Do(canceled, *req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::IsCanceled(resp.error()));
  EXPECT_THAT(resp.error().Text(), Not(HasSubstr("timed out")));

  // The client is still usable afterwards.
  EXPECT_TRUE(client->Do(base::Context::New().value(), *req));
}

TEST(ClientTest, TheResponseHeadDecides) {
  TestServer server;
  auto client = NewClient(base::Duration::Seconds(5));
  const Request req = NewRequest("POST", server.URL(), "{}");

  // A body that never ends does not hold the answer back.
  server.Script({{.status = 200, .endless_body = true}, {.status = 503, .endless_body = true}});
  for (const int want : {200, 503}) {
    const auto start = Clock::now();
    const auto resp = client->Do(base::Context::New().value(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_code, want);
    // The bound lies below the client's own limit of 5 s, so waiting for the end of the body
    // cannot pass unnoticed.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }

  // A body that is already here is read past, so the connection serves
  // again; interim answers are not final.
  server.SetDefault({.status = 200, .body = std::string(4096, 'b'), .interim_status = 103});
  for (int i = 0; i < 5; ++i) {
    const auto resp = client->Do(base::Context::New().value(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200);
  }
  const auto got = server.Requests();
  // Two requests with endless bodies and five with the default reply.
  ASSERT_EQ(got.size(), 7u);
  // Index 2 is the first of the five. The two exchanges before it left unfinished bodies behind,
  // which costs them their connections, so the comparison is with that request's connection and
  // not with a fixed number.
  for (std::size_t i = 3; i < got.size(); ++i) EXPECT_EQ(got[i].connection, got[2].connection);
}

TEST(ClientTest, CancellationEndsAnExchangeAtOnce) {
  TestServer server;
  server.SetDefault({.delay = std::chrono::seconds(20)});
  auto client = NewClient(base::Duration::Seconds(30));
  const Request req = NewRequest("POST", server.URL(), "{}");
  base::Context ctx = base::Context::New().value();
  std::thread canceler([&] {
    // Waits until the server has the request, so that the cancellation meets an exchange under way
    // and not one that has yet to start.
    server.WaitForRequests(1, std::chrono::seconds(10));
    ctx.Cancel();
  });
  const auto start = Clock::now();
  const auto resp = client->Do(ctx, req);
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the whole process.
  canceler.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::IsCanceled(resp.error()));
  EXPECT_EQ(resp.error().Text(), "context canceled");
  // The server holds its reply for 20 s and the client's limit is 30 s, so an end within 10 s can
  // only come from the cancellation.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(ClientTest, IdleConnectionsAreKeptForALimitedTime) {
  TestServer server;
  auto client = NewClient(
      {.timeout = base::Duration::Seconds(5), .idle_timeout = base::Duration::Seconds(1)});
  const Request req = NewRequest("GET", server.URL());
  ASSERT_TRUE(client->Do(base::Context::New().value(), req));
  ASSERT_TRUE(client->Do(base::Context::New().value(), req));
  // libcurl counts idle time in whole seconds and closes past the limit.
  std::this_thread::sleep_for(milliseconds(2200));
  // The 2.2 s of idling count as 2, which is past the limit of 1. A sleep of 1.5 s would count as
  // 1 and leave the connection in use.
  ASSERT_TRUE(client->Do(base::Context::New().value(), req));
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(got[2].connection, 2);
}

TEST(ClientTest, ConnectionSetUpHasItsOwnLimits) {
  // A server that reads the TLS client hello and never answers it.
  TestServer silent;
  // A proxy that takes the CONNECT request and never answers it.
  TestServer proxy;
  proxy.SetDefault({.delay = std::chrono::seconds(20)});
  const Environment env = Env({{"HTTPS_PROXY", proxy.URL("")}});

  // The overall timeout stays at 20 s in both cases, so that the one limit shortened to 300 ms is
  // what ends the exchange.
  const struct {
    std::string name;
    Options options;
    std::string url;
    std::string error;  // regex
  } cases[] = {
      {"handshake",
       {.timeout = base::Duration::Seconds(20),
        .tls_handshake_timeout = base::Duration::Milliseconds(300),
        .environment = env},
       "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/ingest",
       "TLS handshake timed out after 300 milliseconds"},
      {"proxy tunnel",
       {.timeout = base::Duration::Seconds(20),
        .connect_timeout = base::Duration::Milliseconds(300),
        .environment = env},
       "https://ingest.test/api/ingest",
       "proxy CONNECT aborted due to timeout"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.options);
    const auto start = Clock::now();
    const auto resp = client->Do(base::Context::New().value(), NewRequest("POST", c.url, "{}"));
    ASSERT_FALSE(resp) << c.name;
    // MatchesRegex has to match the complete text, so extra words before or after the message fail
    // the test too.
    EXPECT_THAT(resp.error().Text(), MatchesRegex(c.error)) << c.name;
    EXPECT_TRUE(base::IsTimeout(resp.error())) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  // The silent server got a TLS hello but no HTTP request. The single CONNECT at the proxy shows
  // that the handshake case did not pass through it.
  EXPECT_EQ(silent.Requests().size(), 0u);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
}

TEST(ClientTest, ReadsTheBodyOnlyWithAMaxBodySizeAndNeverPastIt) {
  TestServer server;
  // {"status":"success"} as gzip.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x2e\x49\x2c\x29\x2d\x56\xb2\x52\x2a"
      "\x2e\x4d\x4e\x4e\x2d\x2e\x56\xaa\x05\x00\x98\x41\xd2\x7d\x14\x00\x00\x00",
      40);
  const std::string big(2 * 1024 * 1024, 'x');
  // The limit is inclusive: "four" passes with 4 and fails with 3. The gzip body decodes to 20
  // bytes, which fits in 64 but not in 8. In the last case 10 bytes are announced and 3 arrive,
  // hence the 7 remaining in the error.
  const struct {
    const char* name;
    std::size_t max_body_size;
    Reply reply;
    std::string body;   // as read
    std::string error;  // "" for success
  } cases[] = {
      {"head only", 0, {.body = "not read"}, "", ""},
      {"plain", 64, {.body = "{\"a\":1}"}, "{\"a\":1}", ""},
      {"exactly the size", 4, {.body = "four"}, "four", ""},
      {"gzip, decoded",
       64,
       {.headers = {{"Content-Encoding", "gzip"}}, .body = gzipped},
       "{\"status\":\"success\"}",
       ""},
      {"one byte over", 3, {.body = "four"}, "", "response body over the max body size of 3 bytes"},
      {"decoded past the size",
       8,
       {.headers = {{"Content-Encoding", "gzip"}}, .body = gzipped},
       "",
       "response body over the max body size of 8 bytes"},
      {"megabytes over",
       1024 * 1024,
       {.body = big},
       "",
       "response body over the max body size of 1048576 bytes"},
      {"cut short",
       64,
       {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       "",
       "transfer closed with 7 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body limit is fixed when a client is made, so each case needs its own. The empty
    // environment keeps proxy and certificate settings of the machine out of the test.
    auto client = NewClient(Options{.timeout = base::Duration::Seconds(10),
                                    .environment = {},
                                    .max_body_size = c.max_body_size});
    server.Script({c.reply});
    const auto resp = client->Do(base::Context::New().value(), NewRequest("GET", server.URL("/q")));
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->status_code, 200);
      EXPECT_EQ(resp->body, c.body);
    } else {
      // What had been read before the failure is not handed out: the result is an error and holds
      // no partial body.
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().Text(), HasSubstr(c.error));
    }
    // The request's own field is the one sent; libcurl adds none beside it.
    EXPECT_EQ(server.Requests().back().HeaderCount("Accept-Encoding"), 1);
  }
}

}  // namespace
}  // namespace harrowlark::httpclient
