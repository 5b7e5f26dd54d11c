#include "internal/httpclient/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace harrowlark::httpclient {
namespace {

using Env = std::map<std::string, std::string>;

ProxyConfig FromEnv(const Env& env) {
  return ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyConfigTest, ChoosesTheVariableByScheme) {
  const struct {
    Env env;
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

}  // namespace
}  // namespace harrowlark::httpclient
