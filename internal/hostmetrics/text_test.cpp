/*
 * Checks the splitters and number parsers against literal inputs. Two helpers call Next until it
 * returns false and copy each view into a string, so a whole split compares as one vector; the
 * number tests mostly walk tables of inputs with the error text or value wanted.
 */
#include "internal/hostmetrics/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace harrowlark::hostmetrics {
namespace {

std::vector<std::string> AllFields(std::string_view text) {
  std::vector<std::string> out;
  Fields fields(text);
  for (std::string_view f; fields.Next(&f);) out.emplace_back(f);
  return out;
}

std::vector<std::string> AllLines(std::string_view text) {
  std::vector<std::string> out;
  Lines lines(text);
  for (std::string_view l; lines.Next(&l);) out.emplace_back(l);
  return out;
}

// The literals below break off after \xff because a hex escape would otherwise take the following
// "d" as another digit.
TEST(TextTest, FieldsSplitAtRunsOfUnicodeWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AllFields(""), V{});
  EXPECT_EQ(AllFields(" \t\r\n"), V{});
  // \v and \f lie between \t and \r, so the range test covers them; the trailing \r adds no empty
  // field.
  EXPECT_EQ(AllFields("cpu  1 2\t3\v4\f5\r"), (V{"cpu", "1", "2", "3", "4", "5"}));
  // No-break space and the ideographic space separate; a bad byte and a
  // zero-width space (not white space) do not.
  EXPECT_EQ(AllFields("a\u00a0b\u3000c\xff"
                      "d\u200be"),
            (V{"a", "b",
               "c\xff"
               "d\u200be"}));
}

TEST(TextTest, LinesKeepEmptyLinesAndAnUnterminatedLast) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AllLines(""), V{});
  EXPECT_EQ(AllLines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(AllLines("a\nb"), (V{"a", "b"}));
}

TEST(TextTest, ParseUint64) {
  EXPECT_EQ(ParseUint64("0").value(), 0u);
  EXPECT_EQ(ParseUint64("007").value(), 7u);
  // The largest 64-bit value still passes; one more, last in the table below, is out of range.
  EXPECT_EQ(ParseUint64("18446744073709551615").value(), UINT64_MAX);
  const struct {
    std::string_view in;
    std::string_view error;
  } bad[] = {
      {"", R"(invalid number "")"},
      {"-1", R"(invalid number "-1")"},
      {"+1", R"(invalid number "+1")"},
      {"1.5", R"(invalid number "1.5")"},
      {"12ab", R"(invalid number "12ab")"},
      {"0x10", R"(invalid number "0x10")"},
      {"1 2", R"(invalid number "1 2")"},
      {"18446744073709551616", R"(number out of range "18446744073709551616")"},
  };
  for (const auto& c : bad) {
    auto got = ParseUint64(c.in);
    // Leaves the test if a number came back, so that error() is read only from a failed result.
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(TextTest, ParseFiniteDouble) {
  const struct {
    std::string_view in;
    std::optional<double> want;
  } cases[] = {
      {"12", 12},  {"-3.5", -3.5}, {"+2", 2},         {".5", 0.5},   {"1e3", 1000},
      {"", {}},    {"+", {}},      {"+-1", {}},       {"1,5", {}},   {"0x10", {}},
      {"nan", {}}, {"inf", {}},    {"-Infinity", {}}, {"1e999", {}}, {"12 ", {}},
  };
  // Exact comparison works because the finite values wanted all have exact binary forms; {} means
  // nullopt. "+-1" keeps its plus in the parser, so it fails instead of reading as -1.
  for (const auto& c : cases) EXPECT_EQ(ParseFiniteDouble(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace harrowlark::hostmetrics
