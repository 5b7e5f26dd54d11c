/*
 * Builds the agent's configuration by letting the JSON library escape the fixed members, then
 * splicing raw text in at the end.
 */
#include "tests/support/agent_config.h"

#include <nlohmann/json.hpp>

namespace harrowlark::testing {

std::string AgentConfig::Json() const {
  nlohmann::json config = {{"node_name", node_name}, {"server_url", server_url},
                           {"token", token},         {"collect_cpu", true},
                           {"collect_memory", true}, {"collect_network", true}};
  if (interval_sec != 0) config["interval_sec"] = interval_sec;
  std::string text = config.dump();
  text.pop_back();  // the closing brace, which extra's members go before
  // For example, {"a":1} with extra ,"b":2 becomes {"a":1,"b":2}.
  return text + extra + "}";
}

}  // namespace harrowlark::testing
