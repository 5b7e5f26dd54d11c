// The command line, run against the built binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace harrowlark {
namespace {

using ::testing::MatchesRegex;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

constexpr const char kBinary[] = HARROWLARK_BINARY;
constexpr const char kDate[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tPath to config file (default \"config.json\")\n"
         "  -example-config\n"
         "    \tGenerate config.example.json and exit\n"
         "  -once\n"
         "    \tRun once and exit\n";
}

TEST(CommandLineTest, HelpAndCommandLineErrors) {
  TempDir dir;  // holds no config.json: nothing beyond parsing may happen
  const struct {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // the line before the usage text, "" for help
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=1", "-bogus"}, 0, ""},
      {{"-bogus", "-h"}, 2, "unknown flag: -bogus"},
      {{"-once=yes"}, 2, "invalid value \"yes\" for flag -once: must be true or false"},
      {{"-config"}, 2, "flag needs a value: -config"},
      {{"---once"}, 2, "bad flag syntax: ---once"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv, {.cwd = dir.path()});
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.status) << what;
    EXPECT_EQ(r.err, (c.first_line.empty() ? "" : c.first_line + "\n") + Usage(kBinary)) << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

TEST(CommandLineTest, UsageHeadingUsesTheNameAsTyped) {
  const std::string dir = std::string(kBinary).substr(0, std::string(kBinary).rfind('/'));
  const auto r = RunProcess({"./harrowlark", "-h"}, {.cwd = dir});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, Usage("./harrowlark"));
}

TEST(CommandLineTest, LoadFailuresAreFatal) {
  TempDir dir;
  dir.Write("short.json", R"({"node_name":"n","server_url":"http://h/x","token":"tooshort"})");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "read config file: open config.json: no such file or directory"},
      {{"word", "-config=short.json"},
       "read config file: open config.json: no such file or directory"},
      {{"-config="}, "read config file: open : no such file or directory"},
      {{"-config", "-once"}, "read config file: open -once: no such file or directory"},
      {{"--config=short.json", "--once"}, "token is too short"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv, {.cwd = dir.path()});
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 1) << what;
    EXPECT_THAT(r.err, MatchesRegex(std::string(kDate) + "Failed to load config: .*\n")) << what;
    EXPECT_EQ(r.err.substr(20), "Failed to load config: " + c.message + "\n") << what;
  }
}

TEST(CommandLineTest, AStandardErrorWithoutAReaderKeepsTheExitStatus) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-h"}, 0}, {{"-bogus"}, 2}, {{"-config=missing.json"}, 1}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    const base::Fd write_end(fds[1]);
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv, {.cwd = dir.path(), .err = write_end.get()});
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.term_signal, 0) << what;
    EXPECT_EQ(r.exit_code, c.status) << what;
  }
}

TEST(CommandLineTest, ExampleModeWinsAndTouchesNothingElse) {
  TempDir dir;
  const auto r = RunProcess({kBinary, "-once", "-example-config", "-config", "other.json"},
                            {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err,
              MatchesRegex(std::string(kDate) + "Created example config: config.example.json\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(dir.Read("config.example.json"),
              ::testing::StartsWith("{\n  \"node_name\": \"web-01\""));
  struct stat st {};
  EXPECT_NE(stat(dir.File("other.json").c_str(), &st), 0);

  // The example it wrote loads: a bad flag value after it still stops first.
  const auto loaded =
      RunProcess({kBinary, "-config", "config.example.json", "-once=maybe"}, {.cwd = dir.path()});
  EXPECT_EQ(loaded.exit_code, 2);
}

TEST(CommandLineTest, ExampleWriteFailureIsFatal) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("config.example.json").c_str(), 0755), 0);
  const auto r = RunProcess({kBinary, "-example-config"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, MatchesRegex(std::string(kDate) +
                                  "Failed to create example config: open config.example.json: "
                                  "is a directory\n"));
}

}  // namespace
}  // namespace harrowlark
