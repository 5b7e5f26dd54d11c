#include "receiver/store/store.h"

#include <snappy.h>

#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "receiver/store/remote_write.h"
#include "tests/support/http_server.h"

namespace harrowlark::receiver {
namespace {

// The protocol chosen, or the error's text.
using Chosen = std::variant<StoreProtocol, std::string>;

TEST(StoreTest, TheProtocolComesFromTheFlagOrElseThePath) {
  using enum StoreProtocol;
  const struct {
    std::string url, flag;
    Chosen want;
  } cases[] = {
      {"http://127.0.0.1:8428/write", "", kInflux},
      {"https://db:8086/write?db=fleet", "", kInflux},
      {"http://127.0.0.1:8480/insert/0/influx/write", "", kInflux},
      {"http://127.0.0.1:9090/api/v1/write", "", kRemoteWrite},
      {"http://127.0.0.1:8428/api/v1/write", "", kRemoteWrite},
      {"https://mimir:8080/api/v1/push", "", kRemoteWrite},
      {"http://thanos:19291/api/v1/receive?tenant=a", "", kRemoteWrite},
      {"http://127.0.0.1:8428/rewrite", "",
       "--store: cannot tell the store's protocol from the URL's path (.../write is Influx line "
       "protocol, .../api/v1/write Prometheus remote write); add --store-protocol influx or "
       "--store-protocol remote-write"},
      {"http://proxy/ingest", "remote-write", kRemoteWrite},
      {"http://proxy/api/v1/write", "influx", kInflux},
      {"http://proxy/api/v1/write", "prometheus",
       "--store-protocol wants influx or remote-write, got \"prometheus\""},
  };
  for (const auto& c : cases) {
    const auto got = ChooseStoreProtocol(c.url, c.flag);
    if (got) {
      EXPECT_EQ(Chosen(*got), c.want) << c.url;
    } else {
      EXPECT_EQ(Chosen(got.error().Text()), c.want) << c.url;
    }
  }
  // Remote write takes the URL as it is.
  EXPECT_EQ(StoreWriteURL("http://t:19291/api/v1/receive?tenant=a", kRemoteWrite).value(),
            "http://t:19291/api/v1/receive?tenant=a");
}

TEST(StoreTest, WriteURLAddsPrecisionAndKeepsTheQuery) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:8428/write", "http://127.0.0.1:8428/write?precision=s"},
      {"https://db:8086/write?db=fleet&rp=week",
       "https://db:8086/write?db=fleet&rp=week&precision=s"},
      {"http://127.0.0.1:8480/insert/0/influx/write",
       "http://127.0.0.1:8480/insert/0/influx/write?precision=s"},
      {"ftp://db/write", "--store must be an http or https URL"},
      {"not a url", "--store is not a valid URL"},
      {"http://db/write?db=x&precision=ns",
       "--store must not name a precision: the gateway sends precision=s"},
      {"http://db/write?precision=ms",
       "--store must not name a precision: the gateway sends precision=s"},
  };
  for (const auto& c : cases) {
    const auto got = StoreWriteURL(c.url, StoreProtocol::kInflux);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.url;
  }
}

// A store that answers with a redirect has not stored anything: followed,
// 301, 302 and 303 would have turned the POST into a GET without its body.
TEST(HttpStoreTest, OnlyA2xxAcknowledgesAndRedirectsAreNotFollowed) {
  testing::TestServer server;
  const std::string at = "http://127.0.0.1:" + std::to_string(server.port());
  const struct {
    int status;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // "" for success
  } cases[] = {
      {204, "No Content", {}, ""},
      {200, "OK", {{"Location", "/elsewhere"}}, ""},
      {301,
       "Moved Permanently",
       {{"Location", "/ok"}},
       "store answered 301 Moved Permanently (Location: " + at + "/ok), not following it"},
      {302,
       "Found",
       {{"Location", "http://u:s3cret@127.0.0.1:1/w?db=x&p=s3cret"}},
       "store answered 302 Found (Location: http://u:xxxxx@127.0.0.1:1/w), not following it"},
      {307,
       "Temporary Redirect",
       {{"Location", "?db=y&p=s3cret"}},
       "store answered 307 Temporary Redirect (Location: " + at + "/write), not following it"},
      {308,
       "Permanent Redirect",
       {{"Location", "http://u:s3cret@[::1/x?p=s3cret"}},
       "store answered 308 Permanent Redirect (Location: \"http://u:xxxxx@[::1/x\"), not "
       "following it"},
      {303, "See Other", {}, "store answered 303 See Other (no Location), not following it"},
      {503, "Service Unavailable", {}, "store answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    auto url = StoreWriteURL(at + "/write", StoreProtocol::kInflux);
    ASSERT_TRUE(url);
    auto store = NewHttpStore({.write_url = *url, .timeout = base::Duration::Seconds(10)});
    ASSERT_TRUE(store) << store.error().Text();
    server.Script({{.status = c.status, .reason = c.reason, .headers = c.headers}});
    const std::size_t before = server.Requests().size();

    const payload::Record r{.node = "n", .ts = 1, .cpu = 1};
    const payload::Record* records[] = {&r};
    const ExpectedPoint expected[] = {{"e", 2}};
    const RefusedPoint refused[] = {{"r 1", "clock", 2}};
    const InfoPoint info[] = {{"i", {{"dc", "a,b=c d\\"}, {"env", "\"p\"\\x"}}, 2}, {"j", {}, 2}};
    const auto written = (*store)->Write(
        base::Context::New().value(),
        {.records = records, .expected = expected, .refused = refused, .info = info});
    if (c.error.empty()) {
      EXPECT_TRUE(written) << c.status << ": " << written.error().Text();
    } else {
      ASSERT_FALSE(written) << c.status;
      EXPECT_EQ(written.error().Text(), c.error);
      EXPECT_EQ(base::FindHttpStatus(written.error()), c.status);
    }
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + 1) << c.status;
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().target, "/write?precision=s");
    EXPECT_EQ(got.back().body,
              "harrowlark,node=n cpu=1,seen=1 1\nharrowlark,node=e expected=1 2\n"
              "harrowlark,node=r\\ 1,reason=clock refused=1 2\n"
              "harrowlark,node=i,dc=a\\,b\\=c\\ d\\\\,env=\"p\"\\x node_info=1 2\n"
              "harrowlark,node=j node_info=1 2\n");
  }
}

// A remote-write request: the protocol's headers, the encoding compressed
// with snappy's block format, and the store's credentials (from the URL, or
// a bearer token) sent but never shown.
TEST(HttpStoreTest, RemoteWriteSendsTheProtocolsHeadersAndCredentials) {
  testing::TestServer server;
  const std::string at = "127.0.0.1:" + std::to_string(server.port()) + "/api/v1/write";
  const payload::Record r{.node = "web-01", .ts = 1700000000, .cpu = 12.5};
  const payload::Record* records[] = {&r};
  std::string encoded;
  AppendWriteRequest({.records = records}, encoded);
  const struct {
    StoreSettings settings;
    std::string authorization;
  } cases[] = {
      {{.write_url = "http://" + at}, ""},
      {{.write_url = "http://u%40x:s3cr%3At@" + at}, "Basic dUB4OnMzY3I6dA=="},
      {{.write_url = "http://" + at, .bearer_token = "tok-0123"}, "Bearer tok-0123"},
  };
  for (auto c : cases) {
    c.settings.protocol = StoreProtocol::kRemoteWrite;
    c.settings.timeout = base::Duration::Seconds(10);
    auto store = NewHttpStore(c.settings);
    ASSERT_TRUE(store) << store.error().Text();
    server.Script({{.status = 204, .reason = "No Content"}});
    const auto written = (*store)->Write(base::Context::New().value(), {.records = records});
    ASSERT_TRUE(written) << written.error().Text();
    const auto got = server.Requests().back();
    EXPECT_EQ(got.target, "/api/v1/write");
    EXPECT_EQ(got.Header("Content-Encoding"), "snappy");
    EXPECT_EQ(got.Header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(got.Header("X-Prometheus-Remote-Write-Version"), "0.1.0");
    EXPECT_EQ(got.Header("Authorization"), c.authorization);
    std::string body;
    ASSERT_TRUE(snappy::Uncompress(got.body.data(), got.body.size(), &body));
    EXPECT_EQ(body, encoded);
  }
  // A token that would end the header line is refused before anything is sent.
  auto bad = NewHttpStore({.write_url = "http://" + at,
                           .protocol = StoreProtocol::kRemoteWrite,
                           .timeout = base::Duration::Seconds(10),
                           .bearer_token = "tok\r\nX: y"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid value for header field \"Authorization\"");
}

}  // namespace
}  // namespace harrowlark::receiver
