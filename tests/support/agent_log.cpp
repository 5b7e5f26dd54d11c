/*
 * Splits the agent's standard error into bare messages and prepares the environment it runs in.
 */
#include "tests/support/agent_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harrowlark::testing {

std::vector<std::string> LogMessages(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t nl = err.find('\n', at);
    // On a last line without a newline nl is npos, and substr cuts the oversized count at the end
    // of err.
    const std::string line = err.substr(at, nl - at);
    EXPECT_THAT(line,
                ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"))
        << err;
    // The prefix is 10 + 1 + 8 + 1 = 20 characters. A failed EXPECT_THAT does not stop the loop,
    // so a shorter line is kept whole.
    out.push_back(line.size() > 20 ? line.substr(20) : line);
    at = nl == std::string::npos ? err.size() : nl + 1;
  }
  return out;
}

ProcessOptions AgentOptions(const std::string& host_proc, std::vector<std::string> env) {
  env.push_back("HOST_PROC=" + host_proc);
  return {.env_set = std::move(env),
          .env_unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                        "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}};
}

}  // namespace harrowlark::testing
