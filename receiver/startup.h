// harrowlark-receiver: the ingest gateway between a fleet of agents and a
// metrics store.
//
// It takes each agent's POST, checks its bearer token against the record's
// node and the body strictly, and either writes the records in batches to a
// store that speaks Influx line protocol or Prometheus remote write
// (answering 200 only once the store has them) or, without a store, prints
// each record as one JSON line on standard output.
//
// Three rooms, linked one way. This folder takes records: options.h (the
// command line), front.h (the HTTP front and its event loops), ingest.h (one
// request judged), tokens.h, stats.h, and this file (the start-up steps main
// runs). store/ writes them: store.h (the Store seam and its HTTP client),
// remote_write.h, writer.h (a loop's batches), expected.h (the expected
// fleet). fleetpage/ shows the fleet: server.h, promql.h, page.h.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/error.h"
#include "receiver/fleetpage/server.h"
#include "receiver/options.h"
#include "receiver/store/spool.h"
#include "receiver/store/store.h"
#include "receiver/tokens.h"

namespace harrowlark::receiver {

// Builds the token set that options name, reading the file if there is one.
// Called at start-up and again on SIGHUP.
base::Result<Tokens> LoadTokens(const Options& options);

// The store's settings that options give, reading the bearer token file if
// there is one. REQUIRES: options.store is set and passed ParseArgs.
base::Result<StoreSettings> StoreSettingsFrom(const Options& options);

// The spool's settings from the --spool flags.
SpoolSettings SpoolSettingsFrom(const Options& options);

// The fleet page's settings that options give: the PromQL API is
// --status-query, or else the store's scheme, host and port (its user name
// and password included, as the query API usually sits behind the same
// login). The store's bearer token goes with the page's queries when they go
// to the store's own address, as its user name and password do; never to a
// --status-query address, which may be another host.
// REQUIRES: options.status_host is set and passed ParseArgs.
StatusSettings StatusSettingsFrom(const Options& options, const std::string& store_bearer_token);

// The fleet page's known fleet: the nodes of the tokens in force and their
// labels, built again only when a reload has replaced the tokens. Called on
// one thread at a time. REQUIRES: tokens outlives the function.
std::function<fleet_page::KnownFleet()> KnownFleetOf(const SharedTokens& tokens);

// The open files a gateway run with options may need at once: every
// connection, 8 for each loop (its listening socket, epoll and wake
// descriptors, its store connection and one being replaced) and 64 for the
// rest (standard streams, the fleet page and its queries, the expected
// fleet's writes, the token file, the resolver).
std::uint64_t FilesNeeded(const Options& options);

// Raises the soft limit of open files to the hard one. When even that is
// below FilesNeeded (a gateway short of descriptors cannot accept, and would
// leave agents unanswered instead of refused): a --max-connections the
// operator gave fails, naming both numbers; the default is lowered to what
// the limit holds, and the text returned says so for the start-up line (""
// when nothing was lowered). Fails too when the limit holds no useful
// number of connections.
base::Result<std::string> FitFileLimit(Options& options);
// The fewest connections a lowered default leaves: below it, start fails.
inline constexpr int kFewestConnections = 64;

// "line protocol" or "remote write", for the start-up line.
std::string StoreProtocolName(StoreProtocol protocol);

}  // namespace harrowlark::receiver
