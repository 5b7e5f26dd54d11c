#include "internal/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/env.h"
#include "tests/support/http_server.h"

namespace harrowlark::httpclient {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::RecordedRequest;
using testing::RefusingPort;
using testing::Reply;
using testing::ScopedHttpEnv;
using testing::TestServer;

std::unique_ptr<Client> NewClient(Options options) {
  auto client = Client::New(options);
  EXPECT_TRUE(client) << client.error().Text();
  return client ? std::move(*client) : nullptr;
}

std::unique_ptr<Client> NewClient(base::Duration timeout = base::Duration::Seconds(10)) {
  return NewClient(Options{.timeout = timeout});
}

Request NewRequest(std::string_view method, const std::string& url, std::string_view body = {},
                   const Headers& fields = {}) {
  auto req = Request::New(method, url, body);
  if (!req) throw std::runtime_error(req.error().Text());
  for (const auto& [name, value] : fields) {
    if (!req->SetHeader(name, value)) throw std::runtime_error("bad field " + name);
  }
  return std::move(*req);
}

Headers Sorted(Headers h) {
  std::sort(h.begin(), h.end());
  return h;
}

Reply Redirect(int status, std::string location) {
  return {.status = status,
          .reason = "Moved",
          .headers = {{"Location", std::move(location)}},
          .body = "see elsewhere"};
}

TEST(RequestTest, BadRequestsAreRefusedWithoutEchoingSecrets) {
  const struct {
    std::string_view method;
    std::string_view url;
    std::string_view error;
  } cases[] = {
      {"PUT", "http://h/x", R"(unsupported method "PUT")"},
      {"POST", "ftp://h/x", R"(parse url: unsupported scheme "ftp")"},
      {"POST", "/api/ingest", "parse url: bad scheme"},
      {"POST", "http://u:secret@h:99999/x",
       "parse url: port number was not a decimal number "
       "between 0 and 65535"},
      {"POST", std::string_view("http://h/\0x", 11), "parse url: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    const auto req = Request::New(c.method, c.url);
    ASSERT_FALSE(req) << c.url;
    EXPECT_EQ(req.error().Text(), c.error);
  }

  auto req = Request::New("POST", "http://h/x");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->SetHeader("Bad Name", "v").error().Text(),
            R"(invalid header field name "Bad Name")");
  EXPECT_FALSE(req->SetHeader("", "v"));
  for (const std::string_view value : {"Bearer sec\nret", "Bearer sec\rret", "sec\x7fret"}) {
    const auto set = req->SetHeader("Authorization", value);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), R"(invalid value for header field "Authorization")");
  }
  EXPECT_TRUE(req->SetHeader("X-Tabbed", "a\tb"));
}

TEST(ClientTest, SendsOnlyTheRequestsFieldsAndItsOwnThree) {
  TestServer server;
  auto client = NewClient();
  auto req = Request::New("POST", server.URL("/in?a=1"), "{}");
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->SetHeader("X-One", "1"));
  ASSERT_TRUE(req->SetHeader("x-one", "2"));  // replaces, any letter case
  ASSERT_TRUE(req->SetHeader("X-Empty", ""));
  ASSERT_TRUE(client->Do(base::Context::New().value(), *req));

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/in?a=1");
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  std::vector<std::pair<std::string, std::string>> headers = got[0].headers;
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

TEST(ClientTest, StatusIsTheCodeAndReasonAsSent) {
  TestServer server;
  auto client = NewClient();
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
  for (const auto& c : cases) {
    server.Script({{.status = c.code, .reason = c.reason, .body = "ignored"}});
    const auto resp = client->Do(base::Context::New().value(), *req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_code, c.code);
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  server.Script({{.close = true}});
  resp = client->Do(base::Context::New().value(), *req);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(base::IsTimeout(resp.error()));
  EXPECT_EQ(resp.error().Text(), "empty reply from server");

  // A head cut short is no answer, whatever its status line says.
  const std::string cut_head = "connection closed before the end of the response head";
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
  ASSERT_EQ(got.size(), 7u);
  for (std::size_t i = 3; i < got.size(); ++i) EXPECT_EQ(got[i].connection, got[2].connection);
}

TEST(ClientTest, CancellationEndsAnExchangeAtOnce) {
  TestServer server;
  server.SetDefault({.delay = std::chrono::seconds(20)});
  auto client = NewClient(base::Duration::Seconds(30));
  const Request req = NewRequest("POST", server.URL(), "{}");
  base::Context ctx = base::Context::New().value();
  std::thread canceler([&] {
    server.WaitForRequests(1, std::chrono::seconds(10));
    ctx.Cancel();
  });
  const auto start = Clock::now();
  const auto resp = client->Do(ctx, req);
  canceler.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::IsCanceled(resp.error()));
  EXPECT_EQ(resp.error().Text(), "context canceled");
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
  ASSERT_TRUE(client->Do(base::Context::New().value(), req));
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(got[2].connection, 2);
}

TEST(ClientTest, ConnectionSetUpHasItsOwnLimits) {
  ScopedHttpEnv env;
  // A server that reads the TLS client hello and never answers it.
  TestServer silent;
  // A proxy that takes the CONNECT request and never answers it.
  TestServer proxy;
  proxy.SetDefault({.delay = std::chrono::seconds(20)});
  env.Set("HTTPS_PROXY", proxy.URL(""));

  const struct {
    std::string name;
    Options options;
    std::string url;
    std::string error;  // regex
  } cases[] = {
      {"handshake",
       {.timeout = base::Duration::Seconds(20),
        .tls_handshake_timeout = base::Duration::Milliseconds(300)},
       "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/ingest",
       "TLS handshake timed out after 300 milliseconds"},
      {"proxy tunnel",
       {.timeout = base::Duration::Seconds(20),
        .connect_timeout = base::Duration::Milliseconds(300)},
       "https://ingest.test/api/ingest",
       "proxy CONNECT aborted due to timeout"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.options);
    const auto start = Clock::now();
    const auto resp = client->Do(base::Context::New().value(), NewRequest("POST", c.url, "{}"));
    ASSERT_FALSE(resp) << c.name;
    EXPECT_THAT(resp.error().Text(), MatchesRegex(c.error)) << c.name;
    EXPECT_TRUE(base::IsTimeout(resp.error())) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
  EXPECT_EQ(silent.Requests().size(), 0u);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
}

TEST(RedirectTest, MethodAndBodyFollowTheStatus) {
  const struct {
    int status;
    std::string method;
    std::string body;
  } cases[] = {
      {301, "GET", ""},           {302, "GET", ""},           {303, "GET", ""},
      {307, "POST", "{\"a\":1}"}, {308, "POST", "{\"a\":1}"},
  };
  const Headers fields = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  for (const auto& c : cases) {
    TestServer server;
    server.Script({Redirect(c.status, "/next?q=1"), {.status = 202, .reason = "Accepted"}});
    auto client = NewClient();
    const auto resp = client->Do(base::Context::New().value(),
                                 NewRequest("POST", server.URL("/first"), "{\"a\":1}", fields));
    ASSERT_TRUE(resp) << c.status << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, "202 Accepted");  // the last answer is the one judged

    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 2u) << c.status;
    EXPECT_EQ(got[1].method, c.method) << c.status;
    EXPECT_EQ(got[1].target, "/next?q=1") << c.status;
    EXPECT_EQ(got[1].body, c.body) << c.status;
    EXPECT_EQ(got[1].HeaderCount("Content-Length"), c.body.empty() ? 0 : 1) << c.status;
    EXPECT_EQ(got[1].Header("Authorization"), "Bearer tok") << c.status;  // the same host
    EXPECT_EQ(got[1].connection, 1) << c.status;
  }
}

TEST(RedirectTest, AnswersThatEndTheChain) {
  const struct {
    Reply reply;
    int requests;
    std::string status;  // "" when the exchange fails
    std::string error;
  } cases[] = {
      {{.status = 302, .reason = "Found"}, 1, "302 Found", ""},  // no Location
      {Redirect(307, ""), 1, "307 Moved", ""},
      {Redirect(300, "/other"), 1, "300 Moved", ""},
      {Redirect(304, "/other"), 1, "304 Moved", ""},
      {Redirect(302, "ftp://127.0.0.1/x"), 1, "", R"(redirect to unsupported scheme "ftp")"},
      {Redirect(307, "file:///etc/passwd"), 1, "", R"(redirect to unsupported scheme "file")"},
      {Redirect(301, "gopher://u:s3cret@127.0.0.1/"), 1, "",
       R"(redirect to unsupported scheme "gopher")"},
      {Redirect(308, "http://u:s3cret@[::1/x"), 1, "", "parse redirect location: bad IPv6 address"},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.Script({c.reply});
    auto client = NewClient();
    const auto resp =
        client->Do(base::Context::New().value(), NewRequest("POST", server.URL(), "{}"));
    if (c.status.empty()) {
      ASSERT_FALSE(resp) << c.error;
      EXPECT_EQ(resp.error().Text(), c.error);
      EXPECT_FALSE(base::IsTimeout(resp.error()));
    } else {
      ASSERT_TRUE(resp) << c.status << ": " << resp.error().Text();
      EXPECT_EQ(resp->status, c.status);
    }
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(c.requests)) << c.status;
  }
}

TEST(RedirectTest, AtMostTenInARow) {
  for (const int redirects : {10, 11}) {
    TestServer server;
    std::vector<Reply> script;
    for (int i = 1; i <= redirects; ++i)
      script.push_back(Redirect(307, "/hop" + std::to_string(i)));
    server.Script(std::move(script));
    auto client = NewClient();
    const auto resp =
        client->Do(base::Context::New().value(), NewRequest("POST", server.URL("/hop0"), "{}"));
    EXPECT_EQ(server.Requests().size(), 11u);
    if (redirects == 10) {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->status_code, 200);
      EXPECT_EQ(server.Requests().back().target, "/hop10");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Text(), "stopped after 10 redirects");
    }
  }
}

TEST(RedirectTest, TheWholeChainIsHeldToOneTimeLimit) {
  TestServer server;
  server.SetDefault({.status = 307,
                     .reason = "Temporary Redirect",
                     .headers = {{"Location", "/again"}},
                     .delay = milliseconds(150)});
  auto client = NewClient(base::Duration::Milliseconds(500));
  const auto start = Clock::now();
  const auto resp =
      client->Do(base::Context::New().value(), NewRequest("POST", server.URL(), "{}"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::IsTimeout(resp.error()));
  EXPECT_THAT(resp.error().Text(), MatchesRegex("operation timed out after [0-9]+ milliseconds.*"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_LE(server.Requests().size(), 4u);
}

TEST(RedirectTest, AuthorizationStaysWithTheFirstHostAndItsSubdomains) {
  ScopedHttpEnv env;
  // Names that do not resolve are reached through the proxy, which answers
  // for all of them; loopback goes direct.
  TestServer proxy;
  env.Set("HTTP_PROXY", proxy.URL(""));
  TestServer direct;
  const struct {
    std::string from;
    std::string to;
    bool kept;
  } cases[] = {
      {"http://ingest.test/a", "/b", true},
      {"http://ingest.test/a", "http://api.ingest.test/b", true},
      {"http://ingest.test/a", "http://INGEST.test:8080/b", true},
      {"http://ingest.test/a", "http://other.test/b", false},
      {"http://ingest.test/a", "http://test/b", false},
      {"http://ingest.test/a", "http://ingest.test.evil/b", false},
      {"http://ingest.test/a", "http://xingest.test/b", false},
      {"http://api.ingest.test/a", "http://ingest.test/b", false},
      {direct.URL("/a"), "http://localhost:" + std::to_string(direct.port()) + "/b", false},
  };
  for (const auto& c : cases) {
    TestServer& server = c.from.starts_with("http://127.") ? direct : proxy;
    const std::size_t before = server.Requests().size();
    server.Script({Redirect(308, c.to)});
    auto client = NewClient();
    const auto resp =
        client->Do(base::Context::New().value(),
                   NewRequest("POST", c.from, "{}", {{"Authorization", "Bearer tok"}}));
    ASSERT_TRUE(resp) << c.to << ": " << resp.error().Text();
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + 2) << c.to;
    EXPECT_EQ(got[before].Header("Authorization"), "Bearer tok") << c.to;
    EXPECT_EQ(got[before + 1].HeaderCount("Authorization"), c.kept ? 1 : 0) << c.to;
  }
}

TEST(ProxyTest, HttpRequestsGoToTheProxyInAbsoluteForm) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    ScopedHttpEnv env;
    TestServer proxy;
    TestServer direct;
    env.Set(var, "127.0.0.1:" + std::to_string(proxy.port()));  // no scheme: http
    env.Set("HTTPS_PROXY", "http://127.0.0.1:1");               // not for http URLs
    auto client = NewClient();
    const Headers fields = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    proxy.Script({{.status = 201, .reason = "Made"}});
    const auto resp =
        client->Do(base::Context::New().value(),
                   NewRequest("POST", "http://ingest.test:8080/api/ingest?x=1", "{}", fields));
    ASSERT_TRUE(resp) << var << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, "201 Made");

    // Loopback hosts go direct, whatever the environment says.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const std::string url = "http://" + host + ":" + std::to_string(direct.port()) + "/d";
      ASSERT_TRUE(client->Do(base::Context::New().value(), NewRequest("GET", url)))
          << var << " " << host;
    }

    const auto got = proxy.Requests();
    ASSERT_EQ(got.size(), 1u) << var;
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "http://ingest.test:8080/api/ingest?x=1");
    const Headers want = {{"Accept-Encoding", "gzip"},
                          {"Authorization", "Bearer tok"},
                          {"Content-Length", "2"},
                          {"Content-Type", "application/json"},
                          {"Host", "ingest.test:8080"}};
    EXPECT_EQ(Sorted(got[0].headers), want) << var;
    EXPECT_EQ(direct.Requests().size(), 2u) << var;
  }
}

TEST(ProxyTest, CredentialsGoToTheProxyOnly) {
  ScopedHttpEnv env;
  TestServer proxy;
  TestServer server;
  proxy.TunnelTo(server.port());
  const std::string port = std::to_string(proxy.port());
  const struct {
    std::string proxy_url;
    std::string method;  // as the proxy records it
    std::string credentials;
  } cases[] = {
      {"http://us%40er:s3cr%3At@127.0.0.1:" + port, "GET", "Basic dXNAZXI6czNjcjp0"},
      {"socks5h://us%40er:s3cr%3At@127.0.0.1:" + port, "SOCKS5", "us@er:s3cr:t"},
  };
  for (const auto& c : cases) {
    env.Set("HTTP_PROXY", c.proxy_url);
    auto client = NewClient();
    const std::size_t before = proxy.Requests().size();
    ASSERT_TRUE(
        client->Do(base::Context::New().value(), NewRequest("GET", "http://ingest.test:8080/x")))
        << c.method;
    const RecordedRequest got = proxy.Requests().at(before);
    EXPECT_EQ(got.method, c.method);
    if (c.method == "SOCKS5") {
      EXPECT_EQ(got.target, "ingest.test:8080");
      EXPECT_EQ(got.Header("User"), c.credentials);
      // Through the tunnel, the server sees an ordinary request.
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].target, "/x");
      EXPECT_EQ(server.Requests()[0].Header("Host"), "ingest.test:8080");
      EXPECT_EQ(server.Requests()[0].HeaderCount("Proxy-Authorization"), 0);
    } else {
      EXPECT_EQ(got.Header("Proxy-Authorization"), c.credentials);
    }
  }
}

TEST(ProxyTest, FailuresNeverShowAPassword) {
  ScopedHttpEnv env;
  RefusingPort refusing;
  TestServer proxy;
  const struct {
    std::string var;
    std::string value;
    std::string url;
    Reply reply;
    std::string error;  // regex
  } cases[] = {
      {"HTTP_PROXY",
       "",
       "http://u:s3cret@127.0.0.1:" + std::to_string(refusing.port()) + "/x",
       {},
       "failed to connect to 127\\.0\\.0\\.1 port [0-9]+ .*"},
      {"HTTP_PROXY",
       "http://u:s3cret@127.0.0.1:" + std::to_string(refusing.port()),
       "http://ingest.test/x",
       {},
       "failed to connect to 127\\.0\\.0\\.1 port [0-9]+ .*"},
      {"HTTPS_PROXY",
       "http://u:s3cret@127.0.0.1:" + std::to_string(proxy.port()),
       "https://ingest.test/x",
       {.status = 407, .reason = "Proxy Authentication Required"},
       "CONNECT tunnel failed, response 407"},
      {"HTTPS_PROXY",
       "ftp://u:s3cret@127.0.0.1:1",
       "https://ingest.test/x",
       {},
       R"(unsupported proxy scheme "ftp" in HTTPS_PROXY)"},
  };
  for (const auto& c : cases) {
    env.Set(c.var, c.value);
    proxy.SetDefault(c.reply);
    auto client = NewClient();
    const auto resp = client->Do(base::Context::New().value(), NewRequest("POST", c.url, "{}"));
    ASSERT_FALSE(resp) << c.value;
    EXPECT_THAT(resp.error().Text(), MatchesRegex(c.error));
    EXPECT_THAT(resp.error().Text(), Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace harrowlark::httpclient
