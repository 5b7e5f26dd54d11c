// Prometheus remote write end to end: records through the gateway binary
// into Debian's Prometheus and VictoriaMetrics' /api/v1/write, read back
// through their query APIs; what Prometheus makes of a request it refuses in
// part, and what the agents are answered then.
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/payload/payload.h"
#include "receiver/store.h"
#include "tests/support/gateway.h"
#include "tests/support/http_server.h"
#include "tests/support/nginx.h"
#include "tests/support/prometheus.h"
#include "tests/support/victoria_metrics.h"

namespace harrowlark {
namespace {

using namespace std::chrono_literals;
using payload::Record;
using Series = testing::Prometheus::Series;
using Sample = testing::Prometheus::Sample;
using ::testing::HasSubstr;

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

Series Of(std::string_view key, std::string_view node, std::vector<Sample> samples) {
  return {{{"__name__", "harrowlark_" + std::string(key)}, {"node", std::string(node)}},
          std::move(samples)};
}

// What Prometheus 2.42 does, found out here and relied on by the gateway: a
// request with one sample it refuses (older than the newest of its series,
// or at the same time with another value) is answered 400 and none of the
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

}  // namespace
}  // namespace harrowlark
