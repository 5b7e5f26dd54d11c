// The text of an agent's configuration file, for the tests that run the
// built agent: the keys it cannot start without, the CPU, memory and network
// readings on (the disk's depends on the machine's mounts), and whatever a
// test adds.
#pragma once

#include <string>

namespace harrowlark::testing {

struct AgentConfig {
  std::string node_name;
  std::string server_url;
  std::string token;
  int interval_sec = 0;  // 0 leaves it out: the agent's default
  // Further members as JSON text, each after a comma: ",\"timeout_sec\":2".
  std::string extra;

  std::string Json() const;
};

}  // namespace harrowlark::testing
