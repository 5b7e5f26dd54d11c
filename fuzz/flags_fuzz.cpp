// Any argument vector (arguments separated by NUL bytes) through the agent's
// flag set: it continues, asks for help or reports an error with the usage
// text, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using harrowlark::base::FlagSet;
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty()) args.push_back(cur);

  std::string config;
  bool once = false;
  bool example = false;
  FlagSet flags("harrowlark");
  flags.String("config", &config, "config.json", "Path to config file");
  flags.Bool("once", &once, false, "Run once and exit");
  flags.Bool("example-config", &example, false, "Generate config.example.json and exit");
  const FlagSet::ParseResult r = flags.Parse(args);
  const std::string usage = flags.Usage();
  switch (r.outcome) {
    case FlagSet::Outcome::kContinue:
      if (!r.message.empty()) std::abort();
      break;
    case FlagSet::Outcome::kHelp:
      if (r.message != usage) std::abort();
      break;
    case FlagSet::Outcome::kError:
      // One line naming the problem, then the usage text.
      if (!r.message.ends_with(usage) ||
          r.message.find('\n') + 1 != r.message.size() - usage.size()) {
        std::abort();
      }
      break;
    default:
      std::abort();
  }
  return 0;
}
