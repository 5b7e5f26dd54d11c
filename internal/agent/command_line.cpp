/*
 * Ties the three flags to the caller's CommandLine, which must stay alive while the flag set
 * parses into it.
 */
#include "internal/agent/command_line.h"

namespace harrowlark::agent {

void AddFlags(base::FlagSet& flags, CommandLine* line) {
  flags.String("config", &line->config_path, "config.json", "Path to config file");
  flags.Bool("once", &line->once, false, "Run once and exit");
  flags.Bool("example-config", &line->example, false, "Generate config.example.json and exit");
}

}  // namespace harrowlark::agent
