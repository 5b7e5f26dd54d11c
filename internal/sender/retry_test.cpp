/*
 * Checks the rules Send applies between attempts, and the random draw under its jitter, by calling
 * them directly instead of running a delivery. The first two tests build a Sender per table row,
 * because the settings under test sit in a Config that is const once shared. The jitter and draw
 * tests are statistical: they draw thousands of times and compare ranges and counts with bounds
 * wide enough for chance.
 */
#include "internal/sender/sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "tests/support/sender_fixtures.h"

namespace harrowlark::sender {
namespace {

using sender::fixtures::LogCapture;
using sender::fixtures::TestConfig;

// The rows sit on both sides of each edge: 499 and 600 are refused even with RetryOn5xx true, 500
// and 599 accepted. A 503 needs the setting to be true, so false and nullopt both refuse it, while
// 429 passes with the setting off.
TEST(RetryRuleTest, IsRetryable) {
  using base::Error;
  const struct {
    Error err;
    std::optional<bool> retry_on_5xx;
    bool want;
  } cases[] = {
      {Error::Wrap("http request", Error::Canceled()), false, true},
      {Error::Wrap("http request", Error::DeadlineExceeded()), false, true},
      {Error::Wrap("http request", Error::WithTimeout("timed out", true)), false, true},
      {Error::Wrap("http request", Error::WithTimeout("reset by peer", false)), false, true},
      {Error::New("connection refused"), false, true},
      {httpStatusError(429, "429 Too Many Requests"), false, true},
      {httpStatusError(500, "500 Internal Server Error"), true, true},
      {httpStatusError(599, "599"), true, true},
      {Error::Wrap("outer", httpStatusError(503, "503 Service Unavailable")), true, true},
      {httpStatusError(503, "503 Service Unavailable"), false, false},
      {httpStatusError(503, "503 Service Unavailable"), std::nullopt, false},
      {httpStatusError(499, "499"), true, false},
      {httpStatusError(600, "600"), true, false},
      {httpStatusError(200, "200 OK"), true, false},
      {httpStatusError(401, "401 Unauthorized"), true, false},
  };
  LogCapture log;
  for (const auto& c : cases) {
    // Nothing connects to this address: isRetryable reads just the error and the Config.
    config::Config cfg = TestConfig("http://127.0.0.1:1/x");
    cfg.RetryOn5xx = c.retry_on_5xx;
    auto s = New(std::make_shared<const config::Config>(cfg), log.logger());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->isRetryable(c.err), c.want) << c.err.Text();
  }
}

// With base 500 and maximum 8000, attempt 5 gives 500 << 4 = 8000 exactly and attempt 9 gives
// 128000, cut to 8000. Attempt 64 has its shift clamped to 62, where 30000 << 62 would overflow,
// so the maximum must come back instead.
TEST(RetryRuleTest, Backoff) {
  const struct {
    std::int64_t base, max, jitter, attempt, lo, hi;
  } cases[] = {
      {500, 8000, 0, 1, 500, 500},
      {500, 8000, 0, 2, 1000, 1000},
      {500, 8000, 0, 3, 2000, 2000},
      {500, 8000, 0, 4, 4000, 4000},
      {500, 8000, 0, 5, 8000, 8000},
      {500, 8000, 0, 9, 8000, 8000},
      {500, 8000, 300, 1, 500, 800},
      {500, 8000, 300, 2, 1000, 1300},
      {500, 8000, 300, 3, 2000, 2300},
      {500, 8000, 300, 5, 8000, 8000},
      {500, 600, 300, 1, 500, 600},
      {30000, 120000, 10000, 9, 120000, 120000},
      {30000, 120000, 10000, 64, 120000, 120000},
  };
  LogCapture log;
  for (const auto& c : cases) {
    config::Config cfg = TestConfig("http://127.0.0.1:1/x");
    cfg.RetryBaseMs = c.base;
    cfg.RetryMaxMs = c.max;
    cfg.RetryJitterMs = c.jitter;
    auto s = New(std::make_shared<const config::Config>(cfg), log.logger());
    ASSERT_TRUE(s);
    // The starting values lie at the far ends, so the first draw replaces both unless the delay is
    // zero.
    std::int64_t seen_lo = std::numeric_limits<std::int64_t>::max(), seen_hi = 0;
    for (int i = 0; i < 2000; ++i) {
      const base::Duration d = s->backoff(c.attempt);
      // Whole milliseconds are required first, since the divisions below would hide a fraction.
      ASSERT_EQ(d.ns % 1'000'000, 0);
      seen_lo = std::min(seen_lo, d.ns / 1'000'000);
      seen_hi = std::max(seen_hi, d.ns / 1'000'000);
    }
    const std::string what = std::to_string(c.base) + "/" + std::to_string(c.max) + "/" +
                             std::to_string(c.jitter) + " #" + std::to_string(c.attempt);
    EXPECT_GE(seen_lo, c.lo) << what;
    EXPECT_LE(seen_hi, c.hi) << what;
    // With jitter in play the draws spread out; at the cap they pile up on it.
    if (c.hi > c.lo) {
      EXPECT_LT(seen_lo, seen_hi) << what;
    }
    // In the 500/600/300 row, jitter of 100 or more reaches the cap: 201 of the 301 outcomes, so
    // 2000 draws practically must hit it.
    if (c.hi == c.max) {
      EXPECT_EQ(seen_hi, c.max) << what;
    }
  }
}

TEST(RetryRuleTest, SecureIntN) {
  for (const std::int64_t n : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-5},
                               std::int64_t{0}, std::int64_t{1}}) {
    EXPECT_EQ(secureIntN(n), 0) << n;
  }
  for (const std::int64_t n :
       {std::int64_t{2}, std::int64_t{301}, std::numeric_limits<std::int64_t>::max()}) {
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t r = secureIntN(n);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, n);
    }
  }
  // Six outcomes, 60000 draws: each count is 10000 give or take 91 (one
  // standard deviation).
  int counts[6] = {};
  for (int i = 0; i < 60000; ++i) ++counts[secureIntN(6)];
  // The bounds are over five deviations away, so chance hardly ever trips them. A source that
  // failed throughout would put all 60000 draws in counts[0] and be caught here.
  for (const int c : counts) {
    EXPECT_GT(c, 9500);
    EXPECT_LT(c, 10500);
  }
  // With n = 3 * 2^61, reducing a 64-bit draw modulo n would put three
  // quarters of the results below 2^62 instead of two thirds.
  const std::int64_t n = std::int64_t{3} << 61;
  int below = 0;
  for (int i = 0; i < 6000; ++i) below += secureIntN(n) < (std::int64_t{1} << 62) ? 1 : 0;
  EXPECT_GT(below, 3800);  // 4000 expected, 4500 with the bias; 61 is one deviation
  EXPECT_LT(below, 4200);
}

}  // namespace
}  // namespace harrowlark::sender
