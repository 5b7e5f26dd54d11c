#include "receiver/fleetpage/promql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/http_server.h"

namespace harrowlark::receiver {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr std::string_view kVector =
    R"({"status":"success","data":{"resultType":"vector","result":[)"
    R"({"metric":{"node":"web 01","__name__":"x","env":"prod","Zone":"a\"b"},)"
    R"("value":[1800000000,"12.5"]}]}})";

// The client over the program's HTTP client: what goes out, and what comes
// back of a real exchange.
TEST(PromqlClientTest, AsksByFormPostWithTheTokenAndReadsTheAnswer) {
  testing::TestServer store;
  auto ctx = base::Context::New();
  ASSERT_TRUE(ctx);
  auto client = promql::Client::New(store.URL("/select/0/prometheus/"), base::Duration::Seconds(10),
                                    "store-token-0123456789", *ctx);
  ASSERT_TRUE(client) << client.error().Text();
  store.Script({{.body = std::string(kVector)}});
  const auto got = (*client)->Query("harrowlark_seen{node=\"web 01\"}", 1800000000);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].node, "web 01");
  EXPECT_EQ((*got)[0].value, 12.5);
  EXPECT_EQ((*got)[0].labels, (promql::Labels{{"Zone", "a\"b"}, {"env", "prod"}}));
  const auto req = store.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/select/0/prometheus/api/v1/query");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("Authorization"), "Bearer store-token-0123456789");
  // nocache=1: VictoriaMetrics otherwise answers as of its latency offset
  // (30 s) ago.
  EXPECT_EQ(req.body, "query=harrowlark_seen%7Bnode%3D%22web%2001%22%7D&time=1800000000&nocache=1");

  // What the API says of a query it cannot run is its answer; another status
  // is an error that names it, and a redirect is not followed.
  store.Script({{.status = 422,
                 .reason = "Unprocessable",
                 .body = R"({"status":"error","error":"bad query"})"},
                {.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}}});
  const auto bad = (*client)->Query("x(", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "status \"error\": bad query");
  const auto moved = (*client)->Query("x", 1);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().Text(), HasSubstr("/api/v1/query answered 302"));
  EXPECT_EQ(store.Requests().size(), 3u);
}

TEST(PromqlClientTest, CancellingTheContextEndsAQueryUnderWay) {
  testing::TestServer store;
  store.SetDefault({.delay = std::chrono::hours(1)});
  auto ctx = base::Context::New();
  ASSERT_TRUE(ctx);
  // Its own limit is far off: only the cancellation can end the query.
  auto client = promql::Client::New(store.URL(""), base::Duration::Seconds(600), "", *ctx);
  ASSERT_TRUE(client) << client.error().Text();
  std::jthread cancel([&] {
    if (store.WaitForRequests(1, seconds(30))) ctx->Cancel();
  });
  const auto got = (*client)->Query("harrowlark_seen", 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsCanceled(got.error())) << got.error().Text();
}

}  // namespace
}  // namespace harrowlark::receiver
