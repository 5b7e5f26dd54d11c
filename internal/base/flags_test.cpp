/*
 * Checks how FlagSet turns an argument list into values, an error or a stopping point. Each case
 * parses with a fresh Gateway, whose flags write into its own members, so no value carries over to
 * the next case. The first test compares the parsed integer on success and the exact error and
 * usage text on failure; the second compares the index at which parsing stopped.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

namespace harrowlark::base {
namespace {

// A set in the gateway's style: two dashes in messages, an integer flag.
struct Gateway {
  // Parsing writes through the addresses of these two members, so a Gateway has to stay where it
  // was built until its results are read.
  std::string path;
  // The case without arguments expects 10, so the default given at registration replaces this 0.
  std::int64_t size = 0;
  FlagSet flags{"gateway", FlagSet::Dashes::kTwo};
  Gateway() {
    flags.String("path", &path, "/in", "the path");
    flags.Int("size", &size, 10, -5, 100, "the size");
  }
};

TEST(FlagSetTest, IntegerFlagsTakeWholeNumbersWithinTheirBounds) {
  const struct {
    std::vector<std::string> args;
    std::int64_t size;
  } accepted[] = {
      {{}, 10},
      {{"--size=5"}, 5},
      {{"-size", "100"}, 100},
      {{"--size", "-5"}, -5},  // the next argument, whatever it looks like
      {{"--size=007"}, 7},
      {{"--size=1", "--size=2"}, 2},
  };
  for (const auto& c : accepted) {
    Gateway g;
    const FlagSet::ParseResult r = g.flags.Parse(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kContinue) << r.error;
    EXPECT_EQ(g.size, c.size) << ::testing::PrintToString(c.args);
  }
  // Both bounds are inclusive: -5 and 100 pass above, -6 and 101 fail here. Errors name the flag
  // with two dashes even when it was typed with one, as for -bogus.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"--size=101"}, "--size wants a whole number from -5 to 100, got \"101\""},
      {{"--size", "-6"}, "--size wants a whole number from -5 to 100, got \"-6\""},
      {{"--size="}, "--size wants a whole number from -5 to 100, got \"\""},
      {{"--size=5s"}, "--size wants a whole number from -5 to 100, got \"5s\""},
      {{"--size=+5"}, "--size wants a whole number from -5 to 100, got \"+5\""},
      {{"--size= 5"}, "--size wants a whole number from -5 to 100, got \" 5\""},
      {{"--size=0x10"}, "--size wants a whole number from -5 to 100, got \"0x10\""},
      {{"--size=99999999999999999999"},
       "--size wants a whole number from -5 to 100, got \"99999999999999999999\""},
      {{"--size=1\n"}, "--size wants a whole number from -5 to 100, got \"1\\n\""},
      {{"--size"}, "flag needs a value: --size"},
      {{"-bogus"}, "unknown flag: --bogus"},
  };
  for (const auto& c : refused) {
    Gateway g;
    const FlagSet::ParseResult r = g.flags.Parse(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kError);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.message, c.error + "\n" + g.flags.Usage());
  }
  EXPECT_EQ(Gateway().flags.Usage(),
            "Usage of gateway:\n"
            "  --path string\n    \tthe path (default \"/in\")\n"
            "  --size int\n    \tthe size (default 10)\n");
}

TEST(FlagSetTest, TellsWhereTheFlagsEnded) {
  const struct {
    std::vector<std::string> args;
    // Index of the first argument left unread. A plain word or a lone "-" stops parsing and is not
    // consumed, while "--" is: in the last case the first "--" is the value of --path and the
    // second ends the flags, which gives 3.
    std::size_t next;
  } cases[] = {
      {{}, 0},
      {{"--size", "1"}, 2},
      {{"--size", "1", "word", "--path=x"}, 2},
      {{"-", "--size=1"}, 0},
      {{"--"}, 1},
      {{"--path", "--", "--", "x"}, 3},
  };
  for (const auto& c : cases) {
    Gateway g;
    const FlagSet::ParseResult r = g.flags.Parse(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kContinue);
    EXPECT_EQ(r.next, c.next) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace harrowlark::base
