/*
 * Parses argument lists through the same registration the driver uses and checks the outcome, the
 * flag values and the message text. One table holds lists that are accepted, the other lists that
 * end in help or an error. Each row gets a fresh flag set, so no value carries over to the next.
 */
#include "internal/agent/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harrowlark::agent {
namespace {

using base::FlagSet;

// The agent's flags, as the driver registers them, parsed from args.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool once;
  bool example;
  std::string message;
};

// Builds a new CommandLine and FlagSet for each call and returns copies, since both are gone once
// it returns.
Parsed ParseAgentFlags(std::vector<std::string> args) {
  CommandLine line;
  FlagSet flags("./harrowlark");
  AddFlags(flags, &line);
  const FlagSet::ParseResult r = flags.Parse(args);
  return {r.outcome, line.config_path, line.once, line.example, r.message};
}

// Compared byte for byte. Only -config shows a value type and a default; the two booleans, false
// by default, show neither.
constexpr const char kUsage[] =
    "Usage of ./harrowlark:\n"
    "  -config string\n"
    "    \tPath to config file (default \"config.json\")\n"
    "  -example-config\n"
    "    \tGenerate config.example.json and exit\n"
    "  -once\n"
    "    \tRun once and exit\n";

TEST(CommandLineTest, UsageListsFlagsInNameOrder) {
  EXPECT_EQ(ParseAgentFlags({"-h"}).message, kUsage);
}

// Parsing stops at the first plain word, at a lone dash or after a double dash, so {"word",
// "-once"} leaves once false and "-bogus" after "--" is no error. A string flag takes the next
// argument even when it looks like a flag: {"-config", "-once"} sets config to "-once". A repeated
// flag keeps its last value.
TEST(CommandLineTest, AcceptedCommandLines) {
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

// The first argument that asks for help or is faulty settles the outcome: -h before -bogus gives
// help, the reverse an error. An unknown flag is named with one dash and without its value, so
// --bogus=1 is reported as -bogus. Arguments with control characters are quoted and escaped, which
// keeps the error on one line.
TEST(CommandLineTest, HelpAndErrorsDecidedLeftToRight) {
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
    // An empty first_line stands for help, whose message is the usage text alone.
    EXPECT_EQ(p.message, c.first_line.empty() ? std::string(kUsage) : c.first_line + "\n" + kUsage)
        << what;
  }
}

}  // namespace
}  // namespace harrowlark::agent
