// The agent's run: one-shot and continuous mode over one Collector and one
// Sender, on the driver's single thread.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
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
// blocked on the calling thread, also after it returns; standard descriptors
// the process lacks are opened on /dev/null, and SIGPIPE is ignored.
int Run(std::shared_ptr<const config::Config> cfg, bool once, base::Duration interval);

}  // namespace harrowlark::agent
