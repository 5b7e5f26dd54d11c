// harrowlark-receiver: the ingest gateway between a fleet of agents and a
// metrics store.
//
// It takes each agent's POST, checks its bearer token against the record's
// node and the body strictly, and either writes the records in batches to a
// store that speaks Influx line protocol (answering 200 only once the store
// has them) or, without a store, prints each record as one JSON line on
// standard output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/payload/payload.h"
#include "receiver/batcher.h"
#include "receiver/tokens.h"

namespace harrowlark::receiver {

// The largest body taken; beyond it the answer is 413. A valid record is a
// few hundred bytes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct Options {
  bool help = false;
  // Exactly one of the three is set.
  std::string token;
  std::string token_file;   // one token shared by all nodes
  std::string tokens_file;  // NODE TOKEN lines
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port, reported in the start-up line
  std::string path = "/api/ingest";
  std::string store;  // "" prints JSON lines instead
  std::chrono::seconds store_timeout{10};
  BatchOptions batch;
  int threads = 512;                    // connections served at once
  std::chrono::seconds keep_alive{90};  // an idle connection is closed after this
};

// The usage text for -h.
std::string_view Usage();

// Parses the arguments after the program name.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);

// Builds the token set that options name, reading the file if there is one.
// Called at start-up and again on SIGHUP.
base::Result<Tokens> LoadTokens(const Options& options);

struct Verdict {
  int status;              // 200, 400, 401 or 403
  std::string reason;      // why not 200, for the answer's body
  payload::Record record;  // for 200
};

// Judges one POST by its Authorization field and body: 401 unless the field
// carries a known bearer token, then 400 with the reason for a body that is
// not a valid record, then 403 when the token is not that of the record's
// node.
Verdict Judge(std::string_view authorization, std::string_view body, const Tokens& tokens);

}  // namespace harrowlark::receiver
