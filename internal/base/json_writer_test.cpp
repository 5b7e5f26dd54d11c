/*
 * Checks the JSON writers against fixed tables and, for doubles, against random values that are
 * parsed back. Every writer appends to a string the caller owns, so several tests start from or
 * build on text already there to show that it is kept. The tables pin the exact spelling, while
 * the random test pins only that the text reads back equal and uses the right notation.
 */
#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace harrowlark::base {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  const struct {
    // The case that begins with a NUL byte gives its length explicitly, since a view built from
    // the bare literal would end at that NUL.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"web-01", R"("web-01")"},
      {"/api/ingest", R"("/api/ingest")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
      {"x\xffy\xc3", R"("x\ufffdy\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriterTest, Integers) {
  std::string out;
  AppendJsonInt(out, 0);
  out += ' ';
  // The two extremes give the longest texts, 20 characters each with the minus sign counted, as
  // does the unsigned maximum below.
  AppendJsonInt(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  AppendJsonInt(out, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(out, "0 -9223372036854775808 9223372036854775807");
  out.clear();
  AppendJsonUint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

TEST(JsonWriterTest, DoublesAreShortestRoundTrip) {
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {100, "100"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {0.000123, "0.000123"},
      {100.0 / 3, "33.333333333333336"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},  // the smallest magnitude written plainly
      {9.99e-7, "9.99e-7"},
      {5e-7, "5e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1.2345e100, "1.2345e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // The leading x shows that the number is appended and does not replace what was there.
    std::string out = "x";
    ASSERT_TRUE(AppendJsonDouble(out, c.in)) << c.out;
    EXPECT_EQ(out, "x" + std::string(c.out));
  }
}

TEST(JsonWriterTest, DoublesReadBackExactly) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns cover every exponent; a narrow band around the
    // notation switch covers the boundaries.
    double v = std::bit_cast<double>(rng());
    // The shift leaves 53 random bits, which a double holds exactly. Scaling by 2^-53 gives a
    // value below 1, up to 39 further halvings spread it towards zero, and the factor 10 puts the
    // result between 0 and 10, on both sides of the 1e-6 switch.
    if (i % 2 == 0) v = std::ldexp(static_cast<double>(rng() >> 11), -53 - int(rng() % 40)) * 10;
    // Random bits can form a NaN or an infinity, which the writer refuses.
    if (!std::isfinite(v)) continue;
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, v));
    double back = 0;
    const auto res = std::from_chars(out.data(), out.data() + out.size(), back);
    // The parser must stop at the very end, or trailing characters that are not part of the number
    // would go unnoticed.
    ASSERT_EQ(res.ptr, out.data() + out.size()) << out;
    ASSERT_EQ(back, v) << out;
    const double mag = std::fabs(v);
    // An e appears exactly when the value lies outside the plain range; zero is below 1e-6 yet
    // counts as plain.
    ASSERT_EQ(out.find('e') == std::string::npos, mag == 0 || (mag >= 1e-6 && mag < 1e21)) << out;
  }
}

TEST(JsonWriterTest, NonFiniteDoublesFail) {
  const struct {
    double in;
    std::string_view error;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "cannot encode NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "cannot encode NaN"},
      {std::numeric_limits<double>::infinity(), "cannot encode +Inf"},
      {-std::numeric_limits<double>::infinity(), "cannot encode -Inf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    const auto r = AppendJsonDouble(out, c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // A refused value must leave the earlier text untouched.
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
}  // namespace harrowlark::base
