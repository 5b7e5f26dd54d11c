/*
 * Holds EncodePayload to its exact output by table: a row pairs a Metrics value with the whole
 * JSON text or the whole error text it must give. The first test covers key order, dropped zeros,
 * escapes and number forms, the second the readings JSON has no number for.
 */
#include "internal/sender/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace harrowlark::sender {
namespace {

using collector::Metrics;

TEST(PayloadTest, ExactBytes) {
  const struct {
    Metrics m;
    std::string_view body;
  } cases[] = {
      {{.NodeName = "web-01",
        .Timestamp = 1700000000,
        .CPUPercent = 12.5,
        .RAMPercent = 0,
        .DiskPercent = 63.25,
        .NetRxBytes = 1024,
        .NetTxBytes = 0},
       R"({"node":"web-01","ts":1700000000,"cpu":12.5,"disk":63.25,"net_rx_total":1024})"},
      {{}, R"({"node":"","ts":0})"},
      {{.NodeName = "n", .Timestamp = -1, .CPUPercent = -0.0, .RAMPercent = -0.0},
       R"({"node":"n","ts":-1})"},
      {{.NodeName = "a<b>&c\u2028",
        .Timestamp = 1,
        .CPUPercent = 100,
        .RAMPercent = 100.0 / 3,
        .DiskPercent = 5e-7,
        .NetRxBytes = std::numeric_limits<std::uint64_t>::max(),
        .NetTxBytes = 1},
       R"({"node":"a\u003cb\u003e\u0026c\u2028","ts":1,"cpu":100,"ram":33.333333333333336,)"
       R"("disk":5e-7,"net_rx_total":18446744073709551615,"net_tx_total":1})"},
  };
  for (const auto& c : cases) {
    const auto body = EncodePayload(c.m);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, c.body);
  }
}

TEST(PayloadTest, NonFiniteReadingsFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Metrics m;
    std::string_view error;
  } cases[] = {
      {{.CPUPercent = nan}, "cpu: cannot encode NaN"},
      {{.RAMPercent = -inf}, "ram: cannot encode -Inf"},
      {{.CPUPercent = 1, .DiskPercent = inf}, "disk: cannot encode +Inf"},
  };
  for (const auto& c : cases) {
    const auto body = EncodePayload(c.m);
    // *body is read only when the assertion fails, which is when it holds a value.
    ASSERT_FALSE(body) << *body;
    EXPECT_EQ(body.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace harrowlark::sender
