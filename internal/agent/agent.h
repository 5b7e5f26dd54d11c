// The agent's run: one-shot and continuous mode over one Collector and one
// Sender, on the driver's single thread.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/collector/collector.h"
#include "internal/config/config.h"
#include "internal/sender/sender.h"

namespace harrowlark::agent {

// One collection cycle: Collect, then Send. Errors: "send metrics: ...".
base::Result<void> collectAndSend(const base::Context& ctx, const collector::Collector& c,
                                  sender::Sender& s);

// Runs the agent on a loaded configuration until its end and returns the
// process's exit status: one cycle when once is set, otherwise a cycle every
// interval (the configuration's Interval in production; tests pass a shorter
// one) until SIGINT or SIGTERM. From its start on, SIGINT and SIGTERM stay
// blocked on the calling thread, also after it returns. Returns 1 after
// logging why when start-up fails (no descriptor left for the context, the
// signal queue or the ticker; no HTTP client) or a one-shot delivery fails.
//
// The run's context is cancelled only after the last cycle has ended, never
// to stop a cycle: a stop signal is taken only between cycles, so the cycle
// under way, every delivery attempt and retry wait of it included, runs to
// its end and its record is delivered or its error logged. The context's
// cancellation then only tells anything still holding it that the run is
// over.
// Log lines go to log, collection warnings to out.
int Run(std::shared_ptr<const config::Config> cfg, bool once, base::Duration interval,
        base::Logger& log = base::Log(), base::LineWriter& out = base::Stdout());

}  // namespace harrowlark::agent
