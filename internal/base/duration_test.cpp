#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace harrowlark::base {
namespace {

TEST(DurationTest, TextFormLargestUnitsFirst) {
  constexpr std::int64_t kMs = 1'000'000;
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {Duration::Seconds(5).ns, "5s"},
      {Duration::Seconds(59).ns, "59s"},
      {Duration::Seconds(60).ns, "1m0s"},
      {Duration::Seconds(90).ns, "1m30s"},
      {Duration::Seconds(300).ns, "5m0s"},
      {Duration::Seconds(3599).ns, "59m59s"},
      {Duration::Seconds(3600).ns, "1h0m0s"},
      {Duration::Seconds(3600 + 4).ns, "1h0m4s"},
      {Duration::Seconds(90061).ns, "25h1m1s"},
      {1500 * kMs, "1.5s"},
      {Duration::Seconds(61).ns + 5 * kMs, "1m1.005s"},
      {250 * kMs, "250ms"},
      {1'500'000, "1.5ms"},
      {20'000, "20\u00b5s"},
      {7, "7ns"},
      {-Duration::Seconds(90).ns, "-1m30s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(Duration{c.ns}), c.text) << c.ns;
}

}  // namespace
}  // namespace harrowlark::base
