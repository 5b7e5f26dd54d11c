/*
 * Compares Quote's output with exact expected text for plain, control, malformed and invisible
 * input.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace harrowlark::base {
namespace {

TEST(QuoteTest, EscapesWhatCannotBeSeen) {
  const struct {
    // Inputs with a NUL byte need an explicit length. The expected texts are mostly raw literals,
    // so a backslash in them is a real character of the output, not an escape of the test source.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"config.json", R"("config.json")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"bad\xff\xc3(", R"("bad\xff\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
      {"nb\u00a0sp\u2028\u200b\ufeff", R"("nb\u00a0sp\u2028\u200b\ufeff")"},
      {"\u0085", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace harrowlark::base
