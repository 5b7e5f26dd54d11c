#include "internal/httpclient/redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/httpclient_testing.h"

namespace harrowlark::httpclient {
namespace {

using std::chrono::milliseconds;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;
using testing::Reply;
using testing::TestServer;

url::Url Parse(std::string_view text) {
  auto u = url::Url::Parse(text);
  if (!u) throw std::runtime_error(u.error().Text());
  return std::move(*u);
}

TEST(NextHopTest, WhatFollowsAnAnswer) {
  const std::string body = "{\"a\":1}";
  const struct {
    std::string from;
    std::string first;
    int redirects;  // before this answer
    int code;
    std::string location;
    std::string want;  // "final", "error: ...", or "METHOD url body-length authorization"
  } cases[] = {
      {"http://h/in", "http://h/in", 0, 200, "/x", "final"},
      {"http://h/in", "http://h/in", 0, 302, "", "final"},
      {"http://h/in", "http://h/in", 0, 300, "/x", "final"},
      {"http://h/in", "http://h/in", 0, 304, "/x", "final"},
      {"http://h/in", "http://h/in", 0, 301, "/next?q=1", "GET http://h/next?q=1 0 yes"},
      {"http://h/in", "http://h/in", 0, 302, "/next", "GET http://h/next 0 yes"},
      {"http://h/in", "http://h/in", 0, 303, "/next", "GET http://h/next 0 yes"},
      {"http://h/in", "http://h/in", 0, 307, "/next", "POST http://h/next 7 yes"},
      {"http://h/in", "http://h/in", 9, 308, "/next", "POST http://h/next 7 yes"},
      {"http://h/in", "http://h/in", 10, 308, "/next", "error: stopped after 10 redirects"},
      // A Location without a path of its own keeps the path as written.
      {"http://h/api/./x/../in?a=1", "http://h/in", 0, 308, "?page=2",
       "POST http://h/api/./x/../in?page=2 7 yes"},
      {"http://h/api/./x/../in?a=1", "http://h/in", 0, 308, "next", "POST http://h/api/next 7 yes"},
      {"http://h/in", "http://h/in", 0, 302, "ftp://h/x",
       R"(error: redirect to unsupported scheme "ftp")"},
      {"http://h/in", "http://h/in", 0, 308, "http://u:s3cret@[::1/x",
       "error: parse redirect location: bad IPv6 address"},
      // Authorization: the first host and its subdomains, never https to http.
      {"https://ingest.test/a", "https://ingest.test/a", 0, 307, "https://api.ingest.test/b",
       "POST https://api.ingest.test/b 7 yes"},
      {"https://ingest.test/a", "https://ingest.test/a", 0, 307, "http://ingest.test/b",
       "POST http://ingest.test/b 7 no"},
      {"https://ingest.test/a", "https://ingest.test/a", 0, 307, "https://other.test/b",
       "POST https://other.test/b 7 no"},
      {"https://other.test/b", "https://ingest.test/a", 1, 307, "https://INGEST.test/c",
       "POST https://INGEST.test/c 7 yes"},
  };
  for (const auto& c : cases) {
    const Hop hop{.method = "POST", .url = Parse(c.from), .body = body, .redirects = c.redirects};
    const auto next = NextHop(hop, Parse(c.first), c.code, c.location);
    std::string got;
    if (!next) {
      got = "error: " + next.error().Text();
    } else if (!*next) {
      got = "final";
    } else {
      const Hop& n = **next;
      EXPECT_EQ(n.redirects, c.redirects + 1);
      got = std::string(n.method) + " " + n.url.ForRequest() + " " + std::to_string(n.body.size()) +
            (n.authorization ? " yes" : " no");
    }
    EXPECT_EQ(got, c.want) << c.code << " " << c.location;
  }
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

TEST(RedirectTest, AClientThatFollowsNoneTakesTheFirstAnswer) {
  const struct {
    Reply reply;
    std::string status;
    std::string location;
  } cases[] = {
      {Redirect(301, "/ok"), "301 Moved", "/ok"},
      {Redirect(302, "http://u:s3cret@127.0.0.1:1/x"), "302 Moved",
       "http://u:s3cret@127.0.0.1:1/x"},
      {Redirect(307, "/ok"), "307 Moved", "/ok"},
      {Redirect(308, "ftp://127.0.0.1/x"), "308 Moved", "ftp://127.0.0.1/x"},  // not an error now
      {{.status = 200, .reason = "OK", .headers = {{"Location", "/ok"}}}, "200 OK", "/ok"},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.Script({c.reply});
    auto client = NewClient(Options{
        .timeout = base::Duration::Seconds(10), .environment = {}, .follow_redirects = false});
    const auto resp =
        client->Do(base::Context::New().value(), NewRequest("POST", server.URL("/first"), "{}"));
    ASSERT_TRUE(resp) << c.status << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->location, c.location);
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u) << c.status;
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, "{}");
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
  // Names that do not resolve are reached through the proxy, which answers
  // for all of them; loopback goes direct.
  TestServer proxy;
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
    auto client = NewClient(base::Duration::Seconds(10), Env({{"HTTP_PROXY", proxy.URL("")}}));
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

}  // namespace
}  // namespace harrowlark::httpclient
