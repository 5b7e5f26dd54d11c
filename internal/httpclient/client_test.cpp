#include "internal/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_server.h"

namespace harrowlark::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::TestServer;

std::unique_ptr<Client> NewClient(base::Duration timeout = base::Duration::Seconds(10)) {
  auto client = Client::New({.timeout = timeout});
  EXPECT_TRUE(client) << client.error().Text();
  return client ? std::move(*client) : nullptr;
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
  ASSERT_TRUE(client->Do(base::Context(), *req));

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
  };
  const auto req = Request::New("GET", server.URL());
  ASSERT_TRUE(req);
  for (const auto& c : cases) {
    server.Script({{.status = c.code, .reason = c.reason, .body = "ignored"}});
    const auto resp = client->Do(base::Context(), *req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status_code, c.code);
    EXPECT_EQ(resp->status, c.status);
  }
  // One connection served every exchange.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.connection, 1);
}

TEST(ClientTest, TransportFailures) {
  TestServer server;
  auto client = NewClient(base::Duration::Milliseconds(200));
  const auto req = Request::New("GET", server.URL());
  ASSERT_TRUE(req);

  server.Script({{.delay = std::chrono::seconds(5)}});
  const auto start = std::chrono::steady_clock::now();
  auto resp = client->Do(base::Context(), *req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::IsTimeout(resp.error()));
  EXPECT_THAT(resp.error().Text(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  server.Script({{.close = true}});
  resp = client->Do(base::Context(), *req);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(base::IsTimeout(resp.error()));
  EXPECT_EQ(resp.error().Text(), "empty reply from server");

  base::Context canceled;
  canceled.Cancel();
  resp = client->Do(canceled, *req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::IsCanceled(resp.error()));
  EXPECT_THAT(resp.error().Text(), Not(HasSubstr("timed out")));

  // The client is still usable afterwards.
  EXPECT_TRUE(client->Do(base::Context(), *req));
}

}  // namespace
}  // namespace harrowlark::httpclient
