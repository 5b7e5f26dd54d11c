// Helpers for end-to-end tests of the agent binary: the environment it runs
// in and the log lines it prints.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace harrowlark::testing {

// The messages of the agent's log lines (its standard error), without the
// "YYYY/MM/DD HH:MM:SS " that every line must begin with (checked).
std::vector<std::string> LogMessages(const std::string& err);

// Options for running the agent over the proc tree host_proc, with env
// ("KEY=VALUE") added and the proxy and trust-store variables cleared, so
// that the machine's own settings cannot steer a test.
ProcessOptions AgentOptions(const std::string& host_proc, std::vector<std::string> env = {});

}  // namespace harrowlark::testing
