// The gateway binary in front of a real store: VictoriaMetrics, or a
// scripted server where the store must misbehave.
#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/gateway.h"
#include "tests/support/http_server.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark {
namespace {

using ::testing::ElementsAre;
using testing::Gateway;
using ::testing::HasSubstr;
using testing::kDbToken;
using testing::kWebToken;
using testing::Record;
using namespace std::chrono_literals;

// The store keeps a month: records must carry the present time, one time
// for all, so that the export can be compared whole.
const std::int64_t kNow = testing::NowSeconds();
const std::string kNowMs = std::to_string(kNow) + "000";

std::string RecordNow(std::string_view node, std::string_view readings) {
  return Record(node, readings, kNow);
}

TEST(GatewayTest, StoresRecordsAsSeriesPerNode) {
  testing::VictoriaMetrics vm;
  Gateway gw({"--store", vm.WriteURL()});
  ASSERT_NE(gw.port(), 0);
  EXPECT_EQ(gw.PostStatus(RecordNow("web-01", R"("cpu":12.5,"ram":40,"net_rx_total":1024)")), 200);
  EXPECT_EQ(gw.PostStatus(RecordNow("db-01", R"("disk":63.25,"net_tx_total":9007199254740992)"),
                          kDbToken),
            200);
  EXPECT_EQ(gw.PostStatus(RecordNow("web-01", R"("cpu":1)"), kDbToken), 403);
  // A record without readings still says its node reported a minute ago.
  EXPECT_EQ(gw.PostStatus(Record("db-01", "", kNow - 60), kDbToken), 200);

  const std::string& ms = kNowMs;
  const auto lines = vm.WaitForSamples(R"({__name__=~"harrowlark_.*"})", 8, 20s);
  const std::string seen = "\"values\":[" + std::to_string(kNow) + "],\"timestamps\":[" + ms + "]}";
  EXPECT_THAT(
      lines,
      ElementsAre(
          R"({"metric":{"__name__":"harrowlark_cpu","node":"web-01"},"values":[12.5],"timestamps":[)" +
              ms + "]}",
          R"({"metric":{"__name__":"harrowlark_disk","node":"db-01"},"values":[63.25],"timestamps":[)" +
              ms + "]}",
          R"({"metric":{"__name__":"harrowlark_net_rx_total","node":"web-01"},"values":[1024],"timestamps":[)" +
              ms + "]}",
          R"({"metric":{"__name__":"harrowlark_net_tx_total","node":"db-01"},"values":[9007199254740992],"timestamps":[)" +
              ms + "]}",
          R"({"metric":{"__name__":"harrowlark_ram","node":"web-01"},"values":[40],"timestamps":[)" +
              ms + "]}",
          R"({"metric":{"__name__":"harrowlark_seen","node":"db-01"},"values":[)" +
              std::to_string(kNow - 60) + "," + std::to_string(kNow) + R"(],"timestamps":[)" +
              std::to_string(kNow - 60) + "000," + ms + "]}",
          R"({"metric":{"__name__":"harrowlark_seen","node":"web-01"},)" + seen));
  const std::string metrics = gw.Metrics();
  EXPECT_THAT(metrics, HasSubstr("\nharrowlark_receiver_records_accepted_total 3\n"));
  EXPECT_THAT(metrics, HasSubstr("\nharrowlark_receiver_refusals_total{reason=\"node\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\nharrowlark_receiver_store_errors_total 0\n"));
}

// Node names built to end the tag value early and smuggle in a tag, a field
// or a whole line; each must come back as the one node label, unchanged.
TEST(GatewayTest, HostileNodeNamesCannotInject) {
  testing::VictoriaMetrics vm;
  Gateway gw({"--store", vm.WriteURL(), "--token", "shared"});
  ASSERT_NE(gw.port(), 0);
  const std::string names[] = {
      // as JSON text; VictoriaMetrics' export writes the label the same way
      R"(a b,c=d\\e)", R"(q\\)",        R"(x,evil=1 cpu=99 1)",
      R"(y\\,evil=2)", R"(\"quoted\")", R"(x=1\\ )",
  };
  std::vector<std::string> want;
  for (const auto& n : names) {
    EXPECT_EQ(gw.PostStatus(RecordNow(n, R"("cpu":7)"), "shared"), 200) << n;
    want.push_back(R"({"metric":{"__name__":"harrowlark_cpu","node":")" + n +
                   R"("},"values":[7],"timestamps":[)" + kNowMs + "]}");
    want.push_back(R"({"metric":{"__name__":"harrowlark_seen","node":")" + n + R"("},"values":[)" +
                   std::to_string(kNow) + R"(],"timestamps":[)" + kNowMs + "]}");
  }
  for (const std::string refused : {R"(a\nharrowlark,node=b cpu=1)", R"(a\r)", R"(a\u0000)"}) {
    const std::string answer = gw.Post(RecordNow(refused, R"("cpu":9)"), "shared");
    EXPECT_EQ(testing::StatusOf(answer), 400) << refused;
    EXPECT_THAT(answer, HasSubstr("\"node\" holds a control character")) << refused;
  }
  std::sort(want.begin(), want.end());
  const auto lines = vm.WaitForSamples(R"({__name__=~"harrowlark.*"})", want.size(), 20s);
  EXPECT_EQ(lines, want);
  // Give a late sample of a refused record time to show up before looking
  // again: nothing more may come.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(vm.Export(R"({__name__=~"harrowlark.*"})"), want);
}

// A store that refuses connections, fails or is too slow: every record of
// the batch is answered 503, the gateway does not try again, and once the
// store is back the agents' next attempt is stored exactly once.
TEST(GatewayTest, StoreDownThen503ThenDeliveredOnce) {
  testing::TestServer failing;
  failing.Script({{.status = 500, .reason = "Internal Server Error"}, {.delay = 3s}});
  const int vm_port = testing::Nginx::FreePort();
  Gateway gw({"--store", "http://127.0.0.1:" + std::to_string(vm_port) + "/write",
              "--store-timeout-sec", "1"});
  ASSERT_NE(gw.port(), 0);
  const std::string record = RecordNow("web-01", R"("cpu":55.5)");
  EXPECT_EQ(gw.PostStatus(record), 503);  // refused connection
  {
    Gateway via_failing({"--store", failing.URL("/write"), "--store-timeout-sec", "1"});
    EXPECT_EQ(via_failing.PostStatus(record), 503);  // 500
    EXPECT_EQ(via_failing.PostStatus(record), 503);  // no answer in time
    EXPECT_EQ(failing.Requests().size(), 2u);        // one write per batch, no repeat
    EXPECT_THAT(via_failing.Metrics(), HasSubstr("\nharrowlark_receiver_store_errors_total 2\n"));
  }
  testing::VictoriaMetrics vm(vm_port);
  EXPECT_EQ(gw.PostStatus(record), 200);
  const auto lines = vm.WaitForSamples("harrowlark_cpu", 1, 20s);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(testing::VictoriaMetrics::CountSamples(vm.Export("harrowlark_cpu")), 1u);
  EXPECT_THAT(gw.Metrics(),
              HasSubstr("\nharrowlark_receiver_refusals_total{reason=\"store\"} 1\n"));
  const auto r = gw.Stop(SIGTERM, 10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("store write failed, 1 records answered 503: http request: "));
  EXPECT_THAT(r.err, HasSubstr("store writes work again"));
}

// Posts each body from its own thread, as many agents do at once.
std::vector<std::future<int>> PostAll(const Gateway& gw, int n) {
  std::vector<std::future<int>> answers;
  for (int i = 0; i < n; ++i) {
    answers.push_back(std::async(std::launch::async, [&gw, i] {
      return gw.PostStatus(RecordNow("web-01", R"("cpu":)" + std::to_string(i)));
    }));
  }
  return answers;
}

TEST(GatewayTest, AFullQueueAnswers429) {
  testing::TestServer store;
  store.SetDefault({.delay = 1500ms});
  Gateway gw(
      {"--store", store.URL("/write"), "--loops", "1", "--batch-size", "1", "--max-queued", "2"});
  ASSERT_NE(gw.port(), 0);
  // One record is being written, one waits behind it: the queue is full.
  std::vector<std::future<int>> answers;
  answers.push_back(std::move(PostAll(gw, 1).front()));
  ASSERT_TRUE(store.WaitForRequests(1, 10s));
  answers.push_back(std::move(PostAll(gw, 1).front()));
  ASSERT_TRUE(gw.WaitForMetric("harrowlark_receiver_queued_records", 2)) << gw.Metrics();
  const std::string refused = gw.Post(RecordNow("web-01", R"("cpu":99)"));
  EXPECT_EQ(testing::StatusOf(refused), 429);
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_EQ(gw.PostStatus(RecordNow("web-01", R"("cpu":98)")), 429);
  for (auto& f : answers) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(store.Requests().size(), 2u);
  const auto r = gw.Stop(SIGTERM, 10s);
  EXPECT_EQ(r.exit_code, 0);
  const std::string line = "2 records wait for the store, answering 429 until there is room";
  EXPECT_THAT(r.err, HasSubstr(line));
  EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << "one line for the spell: " << r.err;
}

TEST(GatewayTest, SigtermAnswersAndStoresEveryoneWaiting) {
  testing::TestServer store;
  store.SetDefault({.delay = 2s});
  Gateway gw({"--store", store.URL("/write"), "--loops", "1", "--batch-size", "4"});
  ASSERT_NE(gw.port(), 0);
  constexpr int kPosts = 10;
  auto answers = PostAll(gw, kPosts);
  // The first batch is on its way; the rest wait behind it. Every record
  // must be in before the stop: one that comes after it is answered 503.
  ASSERT_TRUE(store.WaitForRequests(1, 10s));
  ASSERT_TRUE(gw.WaitForMetric("harrowlark_receiver_queued_records", kPosts)) << gw.Metrics();
  const auto r = gw.Stop(SIGTERM, 20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("harrowlark-receiver stopped"));
  for (auto& f : answers) EXPECT_EQ(f.get(), 200);
  std::size_t lines = 0;
  for (const auto& req : store.Requests()) {
    EXPECT_EQ(req.target, "/write?precision=s");
    lines += static_cast<std::size_t>(std::count(req.body.begin(), req.body.end(), '\n'));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kPosts));
}

// A write the gateway gave up on may still reach the store after all, and
// the agent's retry then stores the record a second time: 200 means stored,
// 503 does not mean not stored. The store's deduplication, keyed on series
// and timestamp, is what leaves one sample; without it there are two.
TEST(GatewayTest, ARetryAfterAStoreTimeoutIsStoredOnceWithDeduplication) {
  for (const auto& [flags, samples] :
       {std::pair{std::vector<std::string>{}, 2u}, {{"-dedup.minScrapeInterval=1s"}, 1u}}) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    testing::VictoriaMetrics vm(0, flags);
    testing::TestServer slow;
    slow.SetDefault({.delay = 5s});
    Gateway timing_out({"--store", slow.URL("/write"), "--store-timeout-sec", "1"});
    Gateway healthy({"--store", vm.WriteURL()});
    ASSERT_TRUE(timing_out.started() && healthy.started());

    const std::string record = Record("web-01", R"("cpu":42)");
    EXPECT_EQ(timing_out.PostStatus(record), 503);
    // The slow store completes the write it was sent, as the gateway sent it.
    ASSERT_TRUE(slow.WaitForRequests(1, 10s));
    const testing::RecordedRequest late = slow.Requests().front();
    EXPECT_EQ(
        testing::StatusOf(testing::HttpExchange(vm.port(), "POST", late.target, "", late.body)),
        204);
    // The agent's retry, here through another gateway as a front would send
    // it.
    EXPECT_EQ(healthy.PostStatus(record), 200);

    vm.WaitForSamples("harrowlark_cpu", samples, 20s);
    // Time for a sample still on its way to show up.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(testing::VictoriaMetrics::CountSamples(vm.Export("harrowlark_cpu")), samples);
  }
}

// Real agents, the gateway and VictoriaMetrics: each agent's readings come
// back as its own series.
TEST(GatewayTest, AgentsThroughTheGatewayIntoVictoriaMetrics) {
  testing::VictoriaMetrics vm;
  Gateway gw({"--store", vm.WriteURL()});
  ASSERT_NE(gw.port(), 0);
  testing::TempDir dir;
  for (const auto& [node, token] : {std::pair{"web-01", kWebToken}, {"db-01", kDbToken}}) {
    const std::string config =
        dir.Write(std::string(node) + ".json",
                  R"({"node_name":")" + std::string(node) + R"(","server_url":"http://127.0.0.1:)" +
                      std::to_string(gw.port()) + R"(/api/ingest","token":")" + std::string(token) +
                      R"(","collect_memory":true})");
    const auto r = testing::RunProcess({HARROWLARK_BINARY, "-once", "-config", config});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  const auto lines = vm.WaitForSamples("harrowlark_ram", 2, 20s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"__name__":"harrowlark_ram","node":"db-01"})"));
  EXPECT_THAT(lines[1], HasSubstr(R"({"__name__":"harrowlark_ram","node":"web-01"})"));
}

}  // namespace
}  // namespace harrowlark
