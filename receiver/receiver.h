// harrowlark-receiver: the ingest gateway between a fleet of agents and a
// metrics store.
//
// It takes each agent's POST, checks its bearer token against the record's
// node and the body strictly, and either writes the records in batches to a
// store that speaks Influx line protocol or Prometheus remote write
// (answering 200 only once the store has them) or, without a store, prints each record as one JSON
// line on standard output. The pieces: options.h (the command line), front.h (the HTTP front and
// its event loops), ingest.h (one request judged), store_writer.h and store.h (the way to the
// store), tokens.h, stats.h.
#pragma once

#include "internal/base/error.h"
#include "receiver/options.h"
#include "receiver/store.h"
#include "receiver/tokens.h"

namespace harrowlark::receiver {

// Builds the token set that options name, reading the file if there is one.
// Called at start-up and again on SIGHUP.
base::Result<Tokens> LoadTokens(const Options& options);

// The store's settings that options give, reading the bearer token file if
// there is one. REQUIRES: options.store is set and passed ParseArgs.
base::Result<StoreSettings> StoreSettingsFrom(const Options& options);

// "line protocol" or "remote write", for the start-up line.
std::string StoreProtocolName(StoreProtocol protocol);

}  // namespace harrowlark::receiver
