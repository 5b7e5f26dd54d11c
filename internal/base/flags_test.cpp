#include "internal/base/flags.h"

#include <gtest/gtest.h>

namespace harrowlark::base {
namespace {

// The agent's own three flags, parsed from args.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool once;
  bool example;
  std::string message;
};

Parsed ParseAgentFlags(std::vector<std::string> args) {
  Parsed p{};
  FlagSet flags("./harrowlark");
  flags.String("config", &p.config, "config.json", "Path to config file");
  flags.Bool("once", &p.once, false, "Run once and exit");
  flags.Bool("example-config", &p.example, false, "Generate config.example.json and exit");
  const FlagSet::ParseResult r = flags.Parse(args);
  p.outcome = r.outcome;
  p.message = r.message;
  return p;
}

constexpr const char kUsage[] =
    "Usage of ./harrowlark:\n"
    "  -config string\n"
    "    \tPath to config file (default \"config.json\")\n"
    "  -example-config\n"
    "    \tGenerate config.example.json and exit\n"
    "  -once\n"
    "    \tRun once and exit\n";

TEST(FlagSetTest, UsageListsFlagsInNameOrder) {
  EXPECT_EQ(ParseAgentFlags({"-h"}).message, kUsage);
}

TEST(FlagSetTest, AcceptedCommandLines) {
  using O = FlagSet::Outcome;
  const struct {
    std::vector<std::string> args;
    std::string config;
    bool once;
    bool example;
  } cases[] = {
      {{}, "config.json", false, false},
      {{"-once"}, "config.json", true, false},
      {{"--once"}, "config.json", true, false},
      {{"-once=true"}, "config.json", true, false},
      {{"-once=T"}, "config.json", true, false},
      {{"-once=1"}, "config.json", true, false},
      {{"-once", "-once=false"}, "config.json", false, false},
      {{"--once=False"}, "config.json", false, false},
      {{"-once", "false"}, "config.json", true, false},  // a boolean never takes the next argument
      {{"-config", "a.json"}, "a.json", false, false},
      {{"--config=b.json"}, "b.json", false, false},
      {{"-config="}, "", false, false},
      {{"-config", "-once"}, "-once", false, false},
      {{"-config=x=y"}, "x=y", false, false},
      {{"-config", "a", "-config", "b"}, "b", false, false},
      {{"word", "-once"}, "config.json", false, false},
      {{"-", "-once"}, "config.json", false, false},
      {{"--", "-once"}, "config.json", false, false},
      {{"-once", "--", "-bogus"}, "config.json", true, false},
      {{"-example-config", "-once", "-config", "x"}, "x", true, true},
  };
  for (const auto& c : cases) {
    const Parsed p = ParseAgentFlags(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, O::kContinue) << what;
    EXPECT_EQ(p.config, c.config) << what;
    EXPECT_EQ(p.once, c.once) << what;
    EXPECT_EQ(p.example, c.example) << what;
  }
}

TEST(FlagSetTest, HelpAndErrorsDecidedLeftToRight) {
  using O = FlagSet::Outcome;
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string first_line;  // for errors: the line before the usage text
  } cases[] = {
      {{"-h"}, O::kHelp, ""},
      {{"--help"}, O::kHelp, ""},
      {{"-help=no"}, O::kHelp, ""},
      {{"-once", "-h", "-bogus"}, O::kHelp, ""},
      {{"-bogus", "-h"}, O::kError, "unknown flag: -bogus"},
      {{"--bogus=1"}, O::kError, "unknown flag: -bogus"},
      {{"---once"}, O::kError, "bad flag syntax: ---once"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x"},
      {{"--=x"}, O::kError, "bad flag syntax: --=x"},
      {{"-on\nce"}, O::kError, "unknown flag: \"-on\\nce\""},
      {{"---\r"}, O::kError, "bad flag syntax: \"---\\r\""},
      {{"-config"}, O::kError, "flag needs a value: -config"},
      {{"-once=yes"}, O::kError, "invalid value \"yes\" for flag -once: must be true or false"},
      {{"-once="}, O::kError, "invalid value \"\" for flag -once: must be true or false"},
      {{"-example-config=\x1b"},
       O::kError,
       "invalid value \"\\x1b\" for flag -example-config: must be true or false"},
  };
  for (const auto& c : cases) {
    const Parsed p = ParseAgentFlags(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << what;
    EXPECT_EQ(p.message, c.first_line.empty() ? std::string(kUsage) : c.first_line + "\n" + kUsage)
        << what;
  }
}

// A set in the gateway's style: two dashes in messages, an integer flag.
struct Gateway {
  std::string path;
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
