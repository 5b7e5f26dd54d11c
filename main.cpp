// harrowlark: collects host readings and posts them to an ingest endpoint.
//
// The driver: parses the command line, serves example mode, loads the
// configuration and hands over to the agent's run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/command_line.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace {

constexpr const char* kExampleFile = "config.example.json";

// Opens /dev/null in the place of each standard descriptor that the process
// was started without. Otherwise the first descriptors it opens (the
// configuration file, the context's and the signal queue's, the HTTP
// client's) would take those numbers, and warnings and log lines would be
// written into them.
void OpenMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    harrowlark::base::Fd null(::open("/dev/null", O_RDWR));
    // The lowest free number is fd, as the ones below it are open by now.
    if (null.get() == fd) {
      null.release();
    } else if (null.valid()) {
      dup2(null.get(), fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using harrowlark::base::FlagSet;
  using harrowlark::base::Log;

  OpenMissingStandardStreams();
  // A reader that went away must not end the process in the middle of
  // writing a message, a warning or a log line; the write just fails, and
  // the exit status still tells how the run ended.
  signal(SIGPIPE, SIG_IGN);

  harrowlark::agent::CommandLine line;
  FlagSet flags(argc > 0 ? argv[0] : "harrowlark");
  harrowlark::agent::AddFlags(flags, &line);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const FlagSet::ParseResult parsed = flags.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::kContinue) {
    harrowlark::base::WriteAll(STDERR_FILENO, parsed.message);
    return parsed.outcome == FlagSet::Outcome::kHelp ? 0 : 2;
  }

  if (line.example) {
    if (auto saved = harrowlark::config::SaveExample(kExampleFile); !saved) {
      Log().Fatal("Failed to create example config: " + saved.error().Text());
    }
    Log().Print(std::string("Created example config: ") + kExampleFile);
    return 0;
  }

  auto cfg = harrowlark::config::Load(line.config_path);
  if (!cfg) Log().Fatal("Failed to load config: " + cfg.error().Text());
  const auto shared = std::make_shared<const harrowlark::config::Config>(std::move(*cfg));
  return harrowlark::agent::Run(shared, line.once, shared->Interval);
}
