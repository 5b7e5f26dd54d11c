// The agent's command line: its flags and what they set. The driver parses
// the process's arguments with it; tests parse theirs with the same set.
#pragma once

#include <string>

#include "internal/base/flags.h"

namespace harrowlark::agent {

struct CommandLine {
  std::string config_path;
  bool once = false;
  bool example = false;
};

// Registers the agent's flags on flags, each writing into *line.
void AddFlags(base::FlagSet& flags, CommandLine* line);

}  // namespace harrowlark::agent
