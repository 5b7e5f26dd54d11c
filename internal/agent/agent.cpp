#include "internal/agent/agent.h"

#include <string>
#include <string_view>

#include "internal/agent/loop.h"
#include "internal/base/log.h"
#include "internal/url/url.h"

namespace harrowlark::agent {

namespace {

// Logs the line that ends a run that failed and gives its exit status.
int Failed(base::Logger& log, std::string_view what, const base::Error& err) {
  log.Print(std::string(what) + err.Text());
  return 1;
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

int Run(std::shared_ptr<const config::Config> cfg, bool once, base::Duration interval,
        base::Logger& log, base::LineWriter& out) {
  // What start-up can fail on is a process out of descriptors or memory.
  const collector::Collector collector = collector::New(*cfg, out);
  base::Result<sender::Sender> sender = sender::New(cfg, log);
  if (!sender) return Failed(log, "Failed to create sender: ", sender.error());
  base::Result<base::Context> ctx = base::Context::New();
  if (!ctx) return Failed(log, "Failed to create context: ", ctx.error());
  base::Result<SignalQueue> signals = SignalQueue::New();
  if (!signals) return Failed(log, "Failed to capture signals: ", signals.error());
  // Once captured, SIGINT and SIGTERM never end the process: one that comes
  // while the run winds up would otherwise kill it on its way out, and the
  // exit status would no longer tell how the run ended.
  signals->KeepBlocked();

  if (once) {
    log.Print("Running once...");
    const collector::Metrics m = collector.Collect();
    if (auto sent = sender->Send(*ctx, m); !sent) {
      return Failed(log, "Failed to send metrics: ", sent.error());
    }
    log.Print("Done");
    ctx->Cancel();
    return 0;
  }

  log.Print("Starting agent for node: " + cfg->NodeName);
  log.Print("Sending metrics every " + base::ToString(cfg->Interval) + " to " +
            url::Redact(cfg->ServerURL));
  base::Result<void> ran = RunLoop(
      interval, *signals,
      [&] {
        if (auto done = collectAndSend(*ctx, collector, *sender); !done) {
          log.Print("Error: " + done.error().Text());
        }
      },
      [&] {
        log.Print("Shutting down...");
        ctx->Cancel();
      });
  if (!ran) return Failed(log, "Failed to start ticker: ", ran.error());
  return 0;
}

}  // namespace harrowlark::agent
