#include "internal/agent/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/loop.h"
#include "internal/base/log.h"
#include "internal/url/url.h"

namespace harrowlark::agent {

using base::Log;

namespace {

// Opens /dev/null in the place of each standard descriptor that the agent was
// started without. Otherwise the first descriptors the run opens (the
// context's and the signal queue's, the HTTP client's) would take those
// numbers, and warnings and log lines would be written into them.
void OpenMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd, as the ones below it are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

base::Result<void> collectAndSend(const base::Context& ctx, const collector::Collector& c,
                                  sender::Sender& s) {
  const collector::Metrics m = c.Collect();
  if (auto sent = s.Send(ctx, m); !sent) {
    return base::Fail(base::Error::Wrap("send metrics", sent.error()));
  }
  return {};
}

int Run(std::shared_ptr<const config::Config> cfg, bool once, base::Duration interval) {
  OpenMissingStandardStreams();
  // A reader that went away must not end the agent in the middle of writing
  // a warning or a log line; the write just fails.
  signal(SIGPIPE, SIG_IGN);

  const collector::Collector collector = collector::New(*cfg);
  base::Result<sender::Sender> sender = sender::New(cfg);
  if (!sender) Log().Fatal("Failed to create sender: " + sender.error().Text());
  base::Context ctx;
  SignalQueue signals;
  // Once captured, SIGINT and SIGTERM never end the process: one that comes
  // while the run winds up would otherwise kill it on its way out, and the
  // exit status would no longer tell how the run ended.
  signals.KeepBlocked();

  if (once) {
    Log().Print("Running once...");
    const collector::Metrics m = collector.Collect();
    if (auto sent = sender->Send(ctx, m); !sent) {
      Log().Fatal("Failed to send metrics: " + sent.error().Text());
    }
    Log().Print("Done");
    ctx.Cancel();
    return 0;
  }

  Log().Print("Starting agent for node: " + cfg->NodeName);
  Log().Print("Sending metrics every " + base::ToString(cfg->Interval) + " to " +
              url::Redact(cfg->ServerURL));
  RunLoop(
      interval, signals,
      [&] {
        if (auto done = collectAndSend(ctx, collector, *sender); !done) {
          Log().Print("Error: " + done.error().Text());
        }
      },
      [&] {
        Log().Print("Shutting down...");
        ctx.Cancel();
      });
  return 0;
}

}  // namespace harrowlark::agent
