#include "internal/httpclient/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "tests/support/httpclient_testing.h"

namespace harrowlark::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RecordedRequest;
using testing::RefusingPort;
using testing::Reply;
using testing::TestServer;
using Vars = std::map<std::string, std::string>;

ProxyConfig FromEnv(const Vars& env) {
  return ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyConfigTest, ChoosesTheVariableByScheme) {
  const struct {
    Vars env;
    std::string scheme;
    std::string want;  // "" for direct
  } cases[] = {
      {{}, "http", ""},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http", "http://p:3128"},
      {{{"http_proxy", "http://p:3128"}}, "http", "http://p:3128"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       "http",
       "http://upper:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}}, "http", "http://lower:2"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https", "http://p:3128"},
      {{{"https_proxy", "http://p:3128"}}, "https", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "https",
       "http://upper:1"},
      // No fallback from one scheme's proxy to the other's.
      {{{"HTTP_PROXY", "http://p:3128"}}, "https", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http", ""},
      // Scheme and port filled in.
      {{{"HTTP_PROXY", "p:3128"}}, "http", "http://p:3128"},
      {{{"HTTP_PROXY", "p"}}, "http", "http://p:80"},
      {{{"HTTP_PROXY", "HTTP://P:8080/ignored/path"}}, "http", "http://P:8080"},
      {{{"HTTP_PROXY", "https://p"}}, "http", "https://p:443"},
      {{{"HTTP_PROXY", "socks5://p"}}, "http", "socks5://p:1080"},
      {{{"HTTP_PROXY", "socks5h://p:9050"}}, "http", "socks5h://p:9050"},
      {{{"HTTP_PROXY", "http://[fd00::1]:3128"}}, "http", "http://[fd00::1]:3128"},
  };
  for (const auto& c : cases) {
    const auto route = FromEnv(c.env).RouteFor(c.scheme, "ingest.test", 80);
    ASSERT_TRUE(route) << route.error().Text();
    EXPECT_EQ(route->url, c.want) << c.scheme << " " << ::testing::PrintToString(c.env);
    EXPECT_FALSE(route->has_credentials);
  }
}

TEST(ProxyConfigTest, CredentialsAreKeptOutOfTheURL) {
  const auto route =
      FromEnv({{"HTTPS_PROXY", "http://us%40er:pa%3As%20s@p:3128"}}).RouteFor("https", "h", 443);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, (ProxyRoute{.url = "http://p:3128",
                                .username = "us@er",
                                .password = "pa:s s",
                                .has_credentials = true}));
  const auto user_only = FromEnv({{"HTTP_PROXY", "u@p:1"}}).RouteFor("http", "h", 80);
  ASSERT_TRUE(user_only);
  EXPECT_EQ(*user_only,
            (ProxyRoute{.url = "http://p:1", .username = "u", .has_credentials = true}));
}

TEST(ProxyConfigTest, BadProxyValuesFailWithoutShowingThem) {
  const struct {
    std::string var;
    std::string value;
    std::string error;
  } cases[] = {
      {"HTTP_PROXY", "ftp://user:s3cret@p:21", R"(unsupported proxy scheme "ftp" in HTTP_PROXY)"},
      {"http_proxy", "http://user:s3cret@p:99999", "invalid proxy address in http_proxy"},
      {"HTTP_PROXY", "http://user:s3cret@", "invalid proxy address in HTTP_PROXY"},
      {"HTTP_PROXY", "user:s3cret://p", "invalid proxy address in HTTP_PROXY"},
      {"HTTP_PROXY", "http://p:1/a b", "invalid proxy address in HTTP_PROXY"},
  };
  for (const auto& c : cases) {
    const ProxyConfig config = FromEnv({{c.var, c.value}});
    const auto route = config.RouteFor("http", "ingest.test", 80);
    ASSERT_FALSE(route) << c.value;
    EXPECT_EQ(route.error().Text(), c.error);
    // Only requests that would use the proxy fail.
    EXPECT_TRUE(config.RouteFor("http", "localhost", 80)) << c.value;
    EXPECT_TRUE(config.RouteFor("https", "ingest.test", 443)) << c.value;
  }
}

TEST(ProxyConfigTest, WhichHostsGoDirect) {
  const struct {
    std::string no_proxy;
    std::string host;
    int port;
    bool direct;
  } cases[] = {
      // Loopback and localhost, whatever NO_PROXY says.
      {"", "localhost", 80, true},
      {"", "LocalHost", 80, true},
      {"", "127.0.0.1", 80, true},
      {"", "127.8.9.10", 8080, true},
      {"", "[::1]", 80, true},
      {"", "::1", 80, true},
      {"", "[::ffff:127.0.0.1]", 80, true},
      {"", "api.localhost", 80, false},
      {"", "128.0.0.1", 80, false},
      {"", "ingest.test", 80, false},
      {"*", "ingest.test", 80, true},
      {"a.test,*", "ingest.test", 80, true},
      // A name: itself and its subdomains, in any letter case.
      {"ingest.test", "ingest.test", 80, true},
      {"ingest.test", "api.ingest.test", 80, true},
      {"ingest.test", "API.Ingest.TEST", 80, true},
      {"INGEST.test", "ingest.test", 80, true},
      {"ingest.test", "myingest.test", 80, false},
      {"ingest.test", "ingest.test.evil", 80, false},
      {"ingest.test", "test", 80, false},
      // A leading dot or "*.": subdomains only.
      {".ingest.test", "ingest.test", 80, false},
      {".ingest.test", "api.ingest.test", 80, true},
      {"*.ingest.test", "ingest.test", 80, false},
      {"*.ingest.test", "api.ingest.test", 80, true},
      // A list, with blanks and empty entries.
      {" a.test , ,ingest.test ", "ingest.test", 80, true},
      {"a.test,b.test", "ingest.test", 80, false},
      // Ports: the URL's, else the scheme's.
      {"ingest.test:8080", "ingest.test", 8080, true},
      {"ingest.test:8080", "ingest.test", 80, false},
      {"ingest.test:80", "api.ingest.test", 80, true},
      {"ingest.test:junk", "ingest.test", 80, false},
      // Addresses and ranges.
      {"192.0.2.7", "192.0.2.7", 80, true},
      {"192.0.2.7", "192.0.2.8", 80, false},
      {"192.0.2.7:8443", "192.0.2.7", 8443, true},
      {"192.0.2.7:8443", "192.0.2.7", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.test", 80, false},
      {"192.0.2.0/25", "192.0.2.127", 80, true},
      {"192.0.2.0/25", "192.0.2.128", 80, false},
      {"2001:db8::/32", "[2001:db8:1::5]", 80, true},
      {"2001:db8::/32", "[2001:db9::5]", 80, false},
      {"2001:db8::5", "[2001:db8::5]", 80, true},
      {"[2001:db8::5]:443", "[2001:db8::5]", 443, true},
      {"[2001:db8::5]:443", "[2001:db8::5]", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},  // not a range: ignored
  };
  for (const auto& c : cases) {
    for (const char* var : {"NO_PROXY", "no_proxy"}) {
      const ProxyConfig config = FromEnv({{"HTTP_PROXY", "http://p:3128"}, {var, c.no_proxy}});
      const auto route = config.RouteFor("http", c.host, c.port);
      ASSERT_TRUE(route);
      EXPECT_EQ(route->url.empty(), c.direct)
          << var << "=" << c.no_proxy << ", host " << c.host << ":" << c.port;
    }
  }
  // NO_PROXY is read before no_proxy.
  const ProxyConfig both =
      FromEnv({{"HTTP_PROXY", "p"}, {"NO_PROXY", "a.test"}, {"no_proxy", "ingest.test"}});
  EXPECT_EQ(both.RouteFor("http", "ingest.test", 80)->url, "http://p:80");
  EXPECT_EQ(both.RouteFor("http", "a.test", 80)->url, "");
}

TEST(ProxyTest, HttpRequestsGoToTheProxyInAbsoluteForm) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    TestServer proxy;
    TestServer direct;
    auto client = NewClient(base::Duration::Seconds(10),
                            Env({{var, "127.0.0.1:" + std::to_string(proxy.port())},  // no scheme
                                 {"HTTPS_PROXY", "http://127.0.0.1:1"}}));  // not for http URLs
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
    auto client = NewClient(base::Duration::Seconds(10), Env({{"HTTP_PROXY", c.proxy_url}}));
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
    proxy.SetDefault(c.reply);
    auto client = NewClient(base::Duration::Seconds(10), Env({{c.var, c.value}}));
    const auto resp = client->Do(base::Context::New().value(), NewRequest("POST", c.url, "{}"));
    ASSERT_FALSE(resp) << c.value;
    EXPECT_THAT(resp.error().Text(), MatchesRegex(c.error));
    EXPECT_THAT(resp.error().Text(), Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace harrowlark::httpclient
