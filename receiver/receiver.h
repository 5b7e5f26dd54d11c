// harrowlark-receiver: the ingest gateway between a fleet of agents and a
// metrics store.
//
// It takes each agent's POST, checks its bearer token against the record's
// node and the body strictly, and either writes the records in batches to a
// store that speaks Influx line protocol (answering 200 only once the store
// has them) or, without a store, prints each record as one JSON line on
// standard output.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "receiver/options.h"
#include "receiver/record.h"
#include "receiver/tokens.h"

namespace harrowlark::receiver {

// Builds the token set that options name, reading the file if there is one.
// Called at start-up and again on SIGHUP.
base::Result<Tokens> LoadTokens(const Options& options);

struct Verdict {
  int status;          // 200, 400, 401 or 403
  std::string reason;  // why not 200, for the answer's body
  Record record;       // for 200
};

// Judges one POST by its Authorization field and body: 401 unless the field
// carries a known bearer token, then 400 with the reason for a body that is
// not a valid record, then 403 when the token is not that of the record's
// node.
Verdict Judge(std::string_view authorization, std::string_view body, const Tokens& tokens);

}  // namespace harrowlark::receiver
