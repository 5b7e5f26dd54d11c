// The gateway's command line: every setting, its default and its bounds in
// one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace harrowlark::receiver {

// The largest body taken, whether sent with a length or in chunks; beyond
// it the answer is 413. A valid record is a few hundred bytes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// The largest request head taken: the request line, and apart from it all
// header lines together. Beyond it the connection is answered 413 and closed.
inline constexpr std::size_t kMaxHeadBytes = 8 * 1024;

struct Options {
  bool help = false;
  // Exactly one of the three is set.
  std::string token;
  std::string token_file;          // one token shared by all nodes
  std::string tokens_file;         // NODE TOKEN lines
  std::string host = "127.0.0.1";  // a name or an address; IPv6 without brackets
  int port = 8080;                 // 0: any free port, reported in the start-up line
  std::string path = "/api/ingest";
  std::string store;  // "" prints JSON lines instead
  // "influx", "remote-write", or "" for the one the store URL's path names.
  std::string store_protocol;
  std::string store_bearer_token_file;  // "" sends no bearer token
  // Each store write; well below the agent's own 10 s, so that an agent
  // hears 503 and retries before it gives the attempt up.
  std::chrono::seconds store_timeout{3};
  std::size_t batch_size = 1000;   // records per store write at most
  std::size_t max_queued = 20000;  // records waiting for the store; beyond: 429
  int loops = 0;                   // event loops; 0: one per core
  int max_connections = 10000;     // open connections; beyond, a new one is closed at once
  // Whether --max-connections was given: a default the open files limit
  // cannot hold is lowered to fit, a value the operator gave is refused.
  bool max_connections_given = false;
  std::chrono::seconds keep_alive{90};       // an idle connection is closed after this
  std::chrono::seconds request_timeout{10};  // a request's head and body, from its first byte
  // The window a record's ts must fall in, around the gateway's clock.
  // Behind: a record may arrive late after the agent's retries, and a late
  // record moves no store's clock, so a week. Ahead: Prometheus refuses
  // every sample more than an hour behind the newest it holds, so one record
  // from a clock 59 minutes ahead would leave every other node's records
  // only a minute to arrive in, and the expected fleet's points, stamped up
  // to a period back, none. With NTP an agent is well under a second off;
  // 5 minutes takes a clock that drifts unsynced for a while and still
  // leaves the store's head within 5 minutes of real time.
  std::chrono::seconds ts_max_age{7 * 24 * 3600};
  std::chrono::seconds ts_max_ahead{300};
  // The fleet page, on an address of its own; off while status_host is "".
  std::string status_host;
  int status_port = 0;
  // The PromQL API the page reads (a base URL that /api/v1/query follows);
  // "" for the store's own scheme, host and port.
  std::string status_query;
  // How often the expected fleet is written; 0: never.
  std::chrono::seconds expected_every{30};
  // A node that has not reported for this long is shown silent.
  std::chrono::seconds silent_after{180};
  std::chrono::seconds status_refresh{30};  // the fleet page's background read
  // Where records wait while the store fails; "" holds none (503).
  std::string spool;
  std::int64_t spool_max_bytes = std::int64_t{1} << 30;
  // Under the hour Prometheus' head takes samples behind its newest.
  std::chrono::seconds spool_max_age{1800};
  std::int64_t spool_keep_free = std::int64_t{256} << 20;
  // Much faster than a fleet's live rate (1,000 nodes every 10 s: 100/s),
  // so that a backlog drains within minutes; well within what one store
  // takes.
  std::int64_t spool_replay_rate = 2500;

  friend bool operator==(const Options&, const Options&) = default;
};

// Where the flags' values wait while the command line is read, before the
// ones that need checking together are checked and land in Options.
struct Parsing;

// One flag of the command line. Flags() lists them all, in the usage text's
// order; ParseArgs registers them from it and Usage() describes them from it,
// so the two cannot drift.
struct Flag {
  std::string_view name;   // as typed after "--"
  std::string_view value;  // the value's name in the usage text, e.g. "FILE"
  std::string help;        // the usage's description, '\n' between its lines
  // A text flag's value lands in text(p). A number is checked against
  // [min, max], and get/set reach its setting. A flag with neither is -h.
  std::string* (*text)(Parsing&) = nullptr;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t (*get)(const Options&) = nullptr;
  void (*set)(Options&, std::int64_t) = nullptr;
};
const std::vector<Flag>& Flags();

// The event loops options run: --loops, or one per core for 0.
int LoopCount(const Options& options);

// The usage text for -h.
std::string_view Usage();

// Parses the arguments after the program name.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);

}  // namespace harrowlark::receiver
