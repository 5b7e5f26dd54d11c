// Prometheus remote write end to end: records through the gateway binary
// into Debian's Prometheus and VictoriaMetrics' /api/v1/write, read back
// through their query APIs; what Prometheus makes of a request it refuses in
// part, and what the agents are answered then.
#include <sys/stat.h>
#include <algorithm>

#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/collector/metrics.h"
#include "internal/payload/payload.h"
#include "receiver/store/store.h"
#include "tests/support/gateway.h"
#include "tests/support/http_server.h"
#include "tests/support/nginx.h"
#include "tests/support/prometheus.h"
#include "tests/support/secrets.h"
#include "tests/support/tempdir.h"
#include "tests/support/victoria_metrics.h"
#include "tests/support/wait.h"

namespace harrowlark {
namespace {

using namespace std::chrono_literals;
using payload::Record;
using Series = testing::Prometheus::Series;
using Sample = testing::Prometheus::Sample;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Prometheus takes samples around the newest it holds; every record here is
// stamped within minutes of now.
const std::int64_t kNow = std::time(nullptr);

std::unique_ptr<receiver::Store> StoreAt(const std::string& url) {
  auto store = receiver::NewHttpStore({.write_url = url,
                                       .protocol = receiver::StoreProtocol::kRemoteWrite,
                                       .timeout = base::Duration::Seconds(10)});
  EXPECT_TRUE(store) << store.error().Text();
  return std::move(*store);
}

base::Result<void> Write(receiver::Store& store, const std::vector<Record>& records) {
  std::vector<const Record*> ptrs;
  for (const Record& r : records) ptrs.push_back(&r);
  return store.Write(base::Context::New().value(), {.records = ptrs});
}

}  // namespace
}  // namespace harrowlark

namespace harrowlark::testing {
void PrintTo(const Prometheus::Series& s, std::ostream* os) {
  *os << "{";
  for (const auto& [k, v] : s.labels) *os << k << "=" << v << " ";
  for (const auto& sample : s.samples) *os << sample.value << "@" << sample.ts_ms << " ";
  *os << "}";
}
}  // namespace harrowlark::testing

namespace harrowlark {
namespace {

Series Of(std::string_view key, std::string_view node, std::vector<Sample> samples) {
  return {{{"__name__", "harrowlark_" + std::string(key)}, {"node", std::string(node)}},
          std::move(samples)};
}

// What Prometheus 2.42 does, found out here and relied on by the gateway: a
// request with one sample it refuses (older than the newest of its series,
// at the same time with another value, or more than an hour older than the
// newest of all) is answered 400 and none of the
// request is stored, not even the samples before the refused one; the same
// sample again is taken without a word. Two samples of one series at the
// same time in one request: it answers 204 and keeps one of them, which is
// why the gateway never puts two records of a node and second in one
// request.
TEST(PrometheusTest, ARequestWithARefusedSampleStoresNothingOfIt) {
  testing::Prometheus prom;
  auto store = StoreAt(prom.WriteURL());
  const Record a{.node = "a", .ts = kNow, .cpu = 10};
  ASSERT_TRUE(Write(*store, {a}));

  const struct {
    std::string name;
    Record refused;
  } cases[] = {
      {"older", {.node = "a", .ts = kNow - 60, .cpu = 11}},
      {"same time, another value", {.node = "a", .ts = kNow, .cpu = 12}},
      // Further back than an hour before the newest sample of any series.
      {"two hours old, a new series", {.node = "d", .ts = kNow - 7200, .cpu = 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fresh record of another node comes first in the request.
    const auto written = Write(*store, {{.node = "b", .ts = kNow, .cpu = 20}, c.refused});
    ASSERT_FALSE(written);
    EXPECT_EQ(base::FindHttpStatus(written.error()), 400) << written.error().Text();
    EXPECT_THAT(prom.Samples(R"({node="b"})"), ::testing::IsEmpty());
  }
  EXPECT_TRUE(Write(*store, {a}));  // the same sample again

  ASSERT_TRUE(
      Write(*store, {{.node = "c", .ts = kNow, .cpu = 1}, {.node = "c", .ts = kNow, .cpu = 2}}));
  const auto c = prom.Samples(R"(harrowlark_cpu{node="c"})");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].samples.size(), 1u);
  EXPECT_EQ(prom.Samples(R"(harrowlark_cpu{node="a"})"),
            std::vector{Of("cpu", "a", {{kNow * 1000, 10}})});
}

using testing::NodeToken;

const std::vector<NodeToken> kNodes = {
    {"web-01", "rw-token-web-01-0123456789"},
    {"web-02", "rw-token-web-02-0123456789"},
    // Needs escaping in line protocol; remote write carries it as it is.
    {R"(db,rack=7\eu€)", "rw-token-db-0123456789"},
};

// One record per node as the agents post them: readings at the edges the
// store keeps exactly, and one left out.
std::vector<Record> ThreeRecords(bool extremes) {
  return {
      {.node = kNodes[0].node, .ts = kNow, .cpu = 12.5, .ram = 1e-9, .net_rx_total = 1024},
      {.node = kNodes[1].node, .ts = kNow - 1, .cpu = 100, .disk = 63.25},
      {.node = kNodes[2].node,
       .ts = kNow,
       .ram = extremes ? 5e-324 : 0.5,
       .net_rx_total = extremes ? std::numeric_limits<std::uint64_t>::max() : 1,
       .net_tx_total = std::uint64_t{1} << 53},
  };
}

// The series the store must hold for records: every value the store keeps
// of each (the seen value too), at the record's time in milliseconds.
std::vector<Series> Want(const std::vector<Record>& records) {
  std::map<std::map<std::string, std::string>, std::vector<Sample>> by_labels;
  for (const Record& r : records) {
    payload::ForEachStoredValue(r, [&](std::string_view key, double v) {
      by_labels[{{"__name__", "harrowlark_" + std::string(key)}, {"node", r.node}}].push_back(
          {r.ts * 1000, v});
    });
  }
  std::vector<Series> want;
  for (auto& [labels, samples] : by_labels) want.push_back({labels, samples});
  return want;
}

// r as its agent posts it.
std::string Body(const Record& r) {
  const auto body = payload::EncodePayload({.NodeName = r.node,
                                            .Timestamp = r.ts,
                                            .CPUPercent = r.cpu.value_or(0),
                                            .RAMPercent = r.ram.value_or(0),
                                            .DiskPercent = r.disk.value_or(0),
                                            .NetRxBytes = r.net_rx_total.value_or(0),
                                            .NetTxBytes = r.net_tx_total.value_or(0)});
  EXPECT_TRUE(body) << body.error().Text();
  return body.value_or("");
}

std::string TokenOf(std::string_view node) {
  for (const NodeToken& n : kNodes) {
    if (n.node == node) return n.token;
  }
  return "";
}

// The expected points the gateway writes for each node in its tokens file:
// 1 at a multiple of the period.
void ExpectEveryNodeExpected(const std::vector<Series>& expected, std::int64_t period_ms = 30000) {
  std::set<std::string> nodes;
  for (const Series& s : expected) {
    nodes.insert(s.labels.at("node"));
    for (const Sample& sample : s.samples) {
      EXPECT_EQ(sample.value, 1);
      EXPECT_EQ(sample.ts_ms % period_ms, 0);
    }
  }
  EXPECT_EQ(nodes.size(), kNodes.size());
}

// The series of the records, not the gateway's own.
constexpr std::string_view kReadings =
    "{__name__=~\"harrowlark_.*\",__name__!~\"harrowlark_(expected|node_info)\"}";

// Three agents -> the gateway -> Prometheus: the series, their labels,
// values and timestamps read back exactly as the records gave them, and the
// expected fleet beside them.
TEST(RemoteWriteTest, ThreeAgentsReadBackExactlyFromPrometheus) {
  testing::Prometheus prom;
  testing::Gateway gw({"--store", prom.WriteURL(), "--expected-every-sec", "30"}, kNodes);
  ASSERT_TRUE(gw.started());
  EXPECT_THAT(gw.Log(), HasSubstr("(remote write to http://127.0.0.1:"));
  const auto records = ThreeRecords(/*extremes=*/true);
  for (const Record& r : records) {
    EXPECT_EQ(testing::StatusOf(gw.Post(Body(r), TokenOf(r.node))), 200) << Body(r);
  }
  std::string raw;
  const auto want = Want(records);
  EXPECT_EQ(prom.Samples(kReadings, &raw), want) << raw;
  ExpectEveryNodeExpected(prom.WaitForSamples("harrowlark_expected", kNodes.size(), 10s));
}

// The same into VictoriaMetrics' /api/v1/write, read back through its export
// API.
TEST(RemoteWriteTest, ThreeAgentsReadBackExactlyFromVictoriaMetrics) {
  testing::VictoriaMetrics vm;
  const std::string url = "http://127.0.0.1:" + std::to_string(vm.port()) + "/api/v1/write";
  testing::Gateway gw({"--store", url, "--expected-every-sec", "30"}, kNodes);
  ASSERT_TRUE(gw.started());
  const auto records = ThreeRecords(/*extremes=*/false);
  for (const Record& r : records) {
    EXPECT_EQ(testing::StatusOf(gw.Post(Body(r), TokenOf(r.node))), 200) << Body(r);
  }
  const auto want = Want(records);
  std::size_t samples = 0;
  for (const Series& s : want) samples += s.samples.size();
  const auto exported = vm.WaitForSamples(kReadings, samples, 20s);
  std::vector<Series> got;
  for (const std::string& line : exported) {
    const auto doc = nlohmann::json::parse(line);
    Series s;
    for (const auto& [name, value] : doc["metric"].items()) s.labels[name] = value;
    for (std::size_t i = 0; i < doc["values"].size(); ++i) {
      s.samples.push_back({doc["timestamps"][i], doc["values"][i].get<double>()});
    }
    got.push_back(std::move(s));
  }
  std::sort(got.begin(), got.end(),
            [](const Series& a, const Series& b) { return a.labels < b.labels; });
  EXPECT_EQ(got, want) << ::testing::PrintToString(exported);
  std::vector<Series> expected;
  for (const std::string& line : vm.WaitForSamples("harrowlark_expected", kNodes.size(), 10s)) {
    const auto doc = nlohmann::json::parse(line);
    Series s{{{"node", doc["metric"]["node"]}}, {}};
    for (std::size_t i = 0; i < doc["values"].size(); ++i) {
      s.samples.push_back({doc["timestamps"][i], doc["values"][i].get<double>()});
    }
    expected.push_back(std::move(s));
  }
  ExpectEveryNodeExpected(expected);
}

// Prometheus refuses a record older than the newest of its node, or at the
// same second with other values; the gateway answers those agents 409 (do
// not retry) and stores every other record of the same writes, which are
// answered 200. They arrive together, so that the gateway's writes hold
// several of them.
TEST(RemoteWriteTest, RecordsPrometheusRefusesAre409AndTheRestAreStored) {
  testing::Prometheus prom;
  std::vector<NodeToken> nodes = kNodes;
  for (int i = 0; i < 8; ++i) {
    nodes.push_back({"n" + std::to_string(i), "rw-token-n" + std::to_string(i) + "-0123456789"});
  }
  testing::Gateway gw({"--store", prom.WriteURL(), "--loops", "1"}, nodes);
  ASSERT_TRUE(gw.started());
  const std::string web = kNodes[0].token;
  ASSERT_EQ(gw.PostStatus(testing::Record("web-01", R"("cpu":1)", kNow), web), 200);

  struct Post {
    std::string body, token;
    int want;
  };
  std::vector<Post> posts = {
      {testing::Record("web-01", R"("cpu":2)", kNow - 30), web, 409},  // older
      {testing::Record("web-01", R"("cpu":3)", kNow), web, 409},       // same second, other value
      {testing::Record("web-01", R"("cpu":1)", kNow), web, 200},       // the same record again
  };
  for (int i = 0; i < 8; ++i) {
    posts.push_back({testing::Record(nodes[3 + i].node, R"("cpu":)" + std::to_string(i), kNow),
                     nodes[3 + i].token, 200});
  }
  std::vector<std::future<std::string>> answers;
  for (const Post& p : posts) {
    answers.push_back(
        std::async(std::launch::async, [&gw, &p] { return gw.Post(p.body, p.token); }));
  }
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const std::string answer = answers[i].get();
    EXPECT_EQ(testing::StatusOf(answer), posts[i].want) << posts[i].body << "\n" << answer;
    if (posts[i].want == 409) {
      EXPECT_THAT(answer, HasSubstr("the store refused the record (store answered 400 Bad "
                                    "Request); sending it again will not help"));
    }
  }
  std::vector<Series> want = {Of("cpu", "web-01", {{kNow * 1000, 1}})};
  for (int i = 0; i < 8; ++i)
    want.push_back(Of("cpu", nodes[3 + i].node, {{kNow * 1000, double(i)}}));
  std::sort(want.begin(), want.end(),
            [](const Series& a, const Series& b) { return a.labels < b.labels; });
  EXPECT_EQ(prom.Samples("harrowlark_cpu"), want);
  EXPECT_EQ(gw.Metric(R"(harrowlark_receiver_refusals_total{reason="store_refused"})"), 2);
  EXPECT_THAT(gw.Log(), HasSubstr(" records, answered 409 (shown at most every 10 s): store "
                                  "answered 400 Bad Request"));
}

// The fault a refusal used to cost: 1,000 records of distinct nodes at
// once, 40 of them older than a record their node already has in
// Prometheus. Each of the 40 is answered 409, every other record 200 and
// stored, whatever the rounds the gateway cuts them into; the refusals are
// counted apart from store errors and logged as counts, not a line each.
// Sent again, the 40 are refused without a write, on whichever loop they
// land.
TEST(RemoteWriteTest, FortyStaleAmongAThousandCostOnlyThemselves) {
  testing::Prometheus prom;
  const std::string token = "rw-shared-token-0123456789";
  testing::Gateway gw(
      {"--store", prom.WriteURL(), "--token", token, "--batch-size", "1000", "--loops", "2"});
  ASSERT_TRUE(gw.started());
  constexpr int kRecords = 1000, kEvery = 25;  // every 25th stale: 40
  const auto node = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "node-%04d", i);
    return std::string(name);
  };
  const auto stale = [](int i) { return i % kEvery == 7; };
  for (int i = 0; i < kRecords; ++i) {
    if (stale(i)) {
      ASSERT_EQ(gw.PostStatus(testing::Record(node(i), R"("cpu":1)", kNow), token), 200);
    }
  }

  std::vector<std::string> bodies;
  for (int i = 0; i < kRecords; ++i) {
    bodies.push_back(stale(i) ? testing::Record(node(i), R"("cpu":2)", kNow - 60)
                              : testing::Record(node(i), R"("cpu":3)", kNow));
  }
  // A connection each, all let go at once, so that the gateway's writes
  // hold hundreds of records each.
  const auto post_all = [&](const std::vector<int>& which) {
    std::vector<int> status(kRecords, 0);
    std::latch start(static_cast<std::ptrdiff_t>(which.size()));
    std::vector<std::thread> threads;
    for (const int i : which) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        status[i] = testing::StatusOf(gw.Post(bodies[i], token));
      });
    }
    for (std::thread& th : threads) th.join();
    return status;
  };
  std::vector<int> all(kRecords), stale_only;
  for (int i = 0; i < kRecords; ++i) {
    all[i] = i;
    if (stale(i)) stale_only.push_back(i);
  }
  const auto status = post_all(all);
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(status[i], stale(i) ? 409 : 200) << bodies[i];
  }
  const auto cpu = prom.Samples("harrowlark_cpu");
  EXPECT_EQ(cpu.size(), std::size_t{kRecords});
  for (const Series& s : cpu) {
    const int i = std::stoi(s.labels.at("node").substr(5));
    EXPECT_EQ(s.samples, (std::vector<Sample>{{kNow * 1000, stale(i) ? 1.0 : 3.0}}))
        << s.labels.at("node");
  }
  EXPECT_EQ(gw.Metric("harrowlark_receiver_store_refused_records_total"), 40);
  EXPECT_EQ(gw.Metric(R"(harrowlark_receiver_refusals_total{reason="store_refused"})"), 40);
  EXPECT_EQ(gw.Metric(R"(harrowlark_receiver_refusals_total{reason="store"})"), 0);
  EXPECT_EQ(gw.Metric("harrowlark_receiver_store_errors_total"), 0);
  const double refused_writes = gw.Metric("harrowlark_receiver_store_refused_writes_total");
  EXPECT_GT(refused_writes, 0);

  // Learnt: the stale records again cost no write, on either loop.
  const auto again = post_all(stale_only);
  for (const int i : stale_only) EXPECT_EQ(again[i], 409) << bodies[i];

  EXPECT_EQ(gw.Metric("harrowlark_receiver_store_refused_records_total"), 80);
  EXPECT_EQ(gw.Metric("harrowlark_receiver_store_refused_writes_total"), refused_writes);

  const std::string log = gw.Log();
  std::size_t lines = 0;
  for (std::size_t at = log.find("the store refused "); at != std::string::npos;
       at = log.find("the store refused ", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 4u) << log;  // at most one per loop in 10 s: the test's few seconds
}

// One node whose clock runs three hours ahead (a hardware clock kept in
// local time) must not move what Prometheus takes from the others: its
// records are refused with the skew named, it is marked refused in the
// store beside the expected fleet, and every other node's records, a late
// one too, are still stored. The mark goes once its clock is right again.
TEST(RemoteWriteTest, ANodeClockHoursAheadMovesNothingForTheOthers) {
  testing::Prometheus prom;
  testing::Gateway gw(
      {"--store", prom.WriteURL(), "--expected-every-sec", "2", "--status-listen", "127.0.0.1:0",
       "--status-refresh-sec", "1"},
      kNodes);
  ASSERT_TRUE(gw.started());
  const std::string& web01 = kNodes[0].node;
  const std::string ahead = gw.Post(
      testing::Record(web01, R"("cpu":1)", testing::NowSeconds() + 3 * 3600), TokenOf(web01));
  EXPECT_EQ(testing::StatusOf(ahead), 400) << ahead;
  EXPECT_THAT(ahead, ::testing::ContainsRegex(
                         R"("ts" is 10[78][0-9][0-9] s ahead of the gateway's clock \(at most )"
                         R"(300 s\))"));
  const auto refused = prom.WaitForSamples("harrowlark_refused", 1, 20s);
  ASSERT_FALSE(refused.empty()) << prom.Log();
  EXPECT_EQ(refused[0].labels, (std::map<std::string, std::string>{
                                   {"__name__", "harrowlark_refused"},
                                   {"node", web01},
                                   {"reason", "clock"},
                               }));
  EXPECT_EQ(refused[0].samples[0].value, 1);
  EXPECT_EQ(refused[0].samples[0].ts_ms % 2000, 0);
  // The gateway's log says so once, with the skew.
  EXPECT_TRUE(
      gw.WaitForLog("harrowlark-receiver: refusing the records of node \"web-01\" for "
                    "its clock: \"ts\" is 10",
                    5s))
      << gw.Log();
  // The fleet page says why it is silent, from its next read of the store.
  std::string page;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        page = testing::HttpExchange(gw.StatusPort(), "GET", "/", "", "");
        return page.find("\nrefused: clock " + web01 + " ") != std::string::npos;
      },
      10s))
      << page;

  // The others, one of them ten minutes late (an hour behind a head moved
  // three hours ahead would be refused).
  const std::int64_t now = testing::NowSeconds();
  EXPECT_EQ(
      gw.PostStatus(testing::Record(kNodes[1].node, R"("cpu":2)", now), TokenOf(kNodes[1].node)),
      200);
  EXPECT_EQ(gw.PostStatus(Body({.node = kNodes[2].node, .ts = now - 600, .cpu = 3}),
                          TokenOf(kNodes[2].node)),
            200);
  EXPECT_EQ(prom.Samples("harrowlark_cpu"),
            (std::vector{Of("cpu", kNodes[2].node, {{(now - 600) * 1000, 3}}),
                         Of("cpu", kNodes[1].node, {{now * 1000, 2}})}));
  ExpectEveryNodeExpected(prom.WaitForSamples("harrowlark_expected", 2 * kNodes.size(), 20s), 2000);
  EXPECT_EQ(gw.Metric(R"(harrowlark_receiver_refusals_total{reason="ts"})"), 1);

  // Its clock set right: no mark at any expected-fleet time after that.
  ASSERT_EQ(
      gw.PostStatus(testing::Record(web01, R"("cpu":4)", testing::NowSeconds()), TokenOf(web01)),
      200);
  const std::int64_t accepted_ms = testing::NowSeconds() * 1000;
  std::int64_t last_expected_ms = 0;
  for (int i = 0; i < 200 && last_expected_ms <= accepted_ms + 2000; ++i) {
    std::this_thread::sleep_for(100ms);
    for (const Series& s : prom.Samples("harrowlark_expected")) {
      for (const Sample& sample : s.samples) {
        last_expected_ms = std::max(last_expected_ms, sample.ts_ms);
      }
    }
  }
  ASSERT_GT(last_expected_ms, accepted_ms + 2000);
  const auto marked = prom.Samples("harrowlark_refused");
  ASSERT_EQ(marked.size(), 1u);
  for (const Sample& sample : marked[0].samples) {
    EXPECT_LE(sample.ts_ms, accepted_ms) << "marked after its clock was right again";
  }
}

// What the agents hear from a receiver that is down (503: try again) and
// from one that answers 400 to everything (409: do not), remote write or
// not.
TEST(RemoteWriteTest, AReceiverDownIs503AndOneAnswering400Is409) {
  testing::TestServer refusing;
  refusing.SetDefault({.status = 400, .reason = "Bad Request", .body = "snappy: corrupt input"});
  const struct {
    std::string url;
    int want;
    std::string log;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing::Nginx::FreePort()) + "/api/v1/write", 503,
       "store write failed, 1 records answered 503: http request: "},
      {refusing.URL("/api/v1/write"), 409,
       "the store refused 1 records, answered 409 (shown at most every 10 s): store answered 400 "
       "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A shared token: no expected points, only the agent's record.
    testing::Gateway gw({"--store", c.url, "--token", "rw-shared-token-0123456789"});
    ASSERT_TRUE(gw.started());
    EXPECT_EQ(gw.PostStatus(testing::Record("web-01", R"("cpu":1)"), "rw-shared-token-0123456789"),
              c.want);
    EXPECT_TRUE(gw.WaitForLog(c.log, 5s)) << gw.Log();
  }
}

// The store's credentials reach the store, and neither a log line nor an
// answer: a password in the URL goes as basic authentication, a bearer
// token from its file; the store refusing them is a failure (503), not a
// refusal of the records. The fleet page's queries to the store's address
// carry the same credentials.
TEST(RemoteWriteTest, CredentialsReachTheStoreAndNoLogLine) {
  testing::TestServer store;
  store.SetDefault({.status = 401, .reason = "Unauthorized"});
  testing::TempDir dir;
  const std::string token = "store-bearer-0123456789abcdef";
  const std::string password = "store-pw-0123456789";
  testing::AddSecret(token);
  testing::AddSecret(password);
  const std::string token_file = dir.Write("store-token", token + "\n");
  chmod(token_file.c_str(), 0600);
  const std::string at = "127.0.0.1:" + std::to_string(store.port()) + "/api/v1/write";
  const struct {
    std::vector<std::string> args;
    std::string authorization;
  } cases[] = {
      {{"--store", "http://" + at, "--store-bearer-token-file", token_file}, "Bearer " + token},
      {{"--store", "http://harrowlark:" + password + "@" + at},
       "Basic " +
           std::string("aGFycm93bGFyazpzdG9yZS1wdy0wMTIzNDU2Nzg5")},  // harrowlark:<password>
  };
  for (auto c : cases) {
    c.args.insert(c.args.end(), {"--token", "rw-shared-token-0123456789", "--status-listen",
                                 "127.0.0.1:0", "--status-refresh-sec", "1"});
    const std::size_t before = store.Requests().size();
    testing::Gateway gw(c.args);
    ASSERT_TRUE(gw.started());
    EXPECT_EQ(gw.PostStatus(testing::Record("web-01", R"("cpu":1)"), "rw-shared-token-0123456789"),
              503);
    EXPECT_EQ(store.Requests().back().Header("Authorization"), c.authorization);
    EXPECT_TRUE(gw.WaitForLog("store answered 401 Unauthorized", 5s)) << gw.Log();

    // The page's reads of the fleet run in the background: the page shows
    // the failure once one has been tried.
    std::string page;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          page = testing::HttpExchange(gw.StatusPort(), "GET", "/", "", "");
          return page.find("Cannot read the fleet from") != std::string::npos;
        },
        10s))
        << page;
    EXPECT_THAT(page, Not(AnyOf(HasSubstr(token), HasSubstr(password)))) << page;
    std::size_t queries = 0;
    const auto requests = store.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (!r.target.starts_with("/api/v1/query")) continue;
      ++queries;
      EXPECT_EQ(r.Header("Authorization"), c.authorization) << r.target;
    }
    EXPECT_GT(queries, 0u);
    // The gateway's log and answers are checked for the secrets as it stops.
    EXPECT_EQ(gw.Stop().exit_code, 0);
  }
}

}  // namespace
}  // namespace harrowlark
