// The agent's own run, paced faster than a configuration may ask for, so
// that the footprint of many cycles can be measured in minutes:
//   agent_pace CONFIG INTERVAL_MS
// It loads CONFIG as the agent does and runs the continuous mode with the
// loop's interval set to INTERVAL_MS, until SIGINT or SIGTERM.
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

int main(int argc, char** argv) {
  using harrowlark::base::Log;
  long ms = 0;
  if (argc != 3 || std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), ms).ec != std::errc() ||
      ms <= 0) {
    Log().Print("usage: agent_pace CONFIG INTERVAL_MS");
    return 2;
  }
  auto cfg = harrowlark::config::Load(argv[1]);
  if (!cfg) Log().Fatal("Failed to load config: " + cfg.error().Text());
  const auto shared = std::make_shared<const harrowlark::config::Config>(std::move(*cfg));
  return harrowlark::agent::Run(shared, false, harrowlark::base::Duration::Milliseconds(ms));
}
