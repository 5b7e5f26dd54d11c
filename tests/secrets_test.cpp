// The suite's secrets check: a child that prints a secret of the
// configuration on its command line fails the test that ran it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/secrets.h"
#include "tests/support/tempdir.h"

namespace harrowlark {
namespace {

using testing::RunProcess;
using testing::TempDir;

TEST(SecretsTest, OutputShowingAConfiguredSecretFails) {
  TempDir dir;
  const std::string config = dir.Write(
      "config.json", R"({"token":" tok-abcdefgh-0123456789 ",)"
                     R"("server_url":"http://agent:p%40ss-word-1@127.0.0.1/api/ingest"})");
  const struct {
    const char* printed;
    bool leaks;
  } cases[] = {
      {"Authorization: Bearer tok-abcdefgh-0123456789", true},
      {"http://agent:p%40ss-word-1@127.0.0.1", true},
      {"password p@ss-word-1", true},
      {"http://agent:xxxxx@127.0.0.1/api/ingest", false},
  };
  for (const auto& c : cases) {
    // sh's $1 and $2 are "-config" and the file: the command line names the
    // configuration as the agent's does.
    const std::vector<std::string> argv = {
        "/bin/sh", "-c", R"(printf '%s\n' "$3" >&2)", "sh", "-config", config, c.printed};
    SCOPED_TRACE(c.printed);
    if (c.leaks) {
      EXPECT_NONFATAL_FAILURE(RunProcess(argv), "shows the secret");
    } else {
      RunProcess(argv);
    }
  }
  // In-process captures are checked the same way.
  EXPECT_NONFATAL_FAILURE(testing::CheckCaptured("a log", "x tok-abcdefgh-0123456789 y"),
                          "a log shows the secret");
}

}  // namespace
}  // namespace harrowlark
