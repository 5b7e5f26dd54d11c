#include "receiver/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_server.h"

namespace harrowlark::receiver {
namespace {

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
    const auto got = StoreWriteURL(c.url);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.url;
  }
}

TEST(StoreTest, ShownURLHoldsNoCredentials) {
  EXPECT_EQ(ShowStoreURL("https://user:s3cret@db:8086/write?db=fleet&u=user&p=s3cret"),
            "https://db:8086/write");
  EXPECT_EQ(ShowStoreURL("http://127.0.0.1:8428/write"), "http://127.0.0.1:8428/write");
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
    auto url = StoreWriteURL(at + "/write");
    ASSERT_TRUE(url);
    auto store = NewHttpStore(*url, base::Duration::Seconds(10));
    ASSERT_TRUE(store) << store.error().Text();
    server.Script({{.status = c.status, .reason = c.reason, .headers = c.headers}});
    const std::size_t before = server.Requests().size();

    const auto written = (*store)->Write(base::Context::New().value(), "m v=1 1\n");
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
    EXPECT_EQ(got.back().body, "m v=1 1\n");
  }
}

}  // namespace
}  // namespace harrowlark::receiver
