// The agent's configuration: one JSON file, read once at start-up.
//
// Load reads, defaults and validates the file and reports only the first
// fault; the returned Config is never changed afterwards, so it is shared
// read-only by every part of the agent without a lock. SaveExample writes a
// complete example file that Load accepts as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace harrowlark::config {

struct Config {
  std::string NodeName;   // "node_name", required, stored trimmed
  std::string ServerURL;  // "server_url", required, http(s) with an ingest path, stored trimmed
  std::string Token;      // "token", required, at least 16 bytes after trimming
  std::int64_t IntervalSec = 0;                // "interval_sec", default 60, 5..3600
  std::int64_t TimeoutSec = 0;                 // "timeout_sec", default 10, 1..120
  base::Duration Interval;                     // IntervalSec as a duration; never in the file
  base::Duration Timeout;                      // TimeoutSec as a duration; never in the file
  std::int64_t RetryMaxAttempts = 0;           // "retry_max_attempts", default 4, 1..10
  std::int64_t RetryBaseMs = 0;                // "retry_base_ms", default 500, 50..30000
  std::int64_t RetryMaxMs = 0;                 // "retry_max_ms", default 8000, RetryBaseMs..120000
  std::int64_t RetryJitterMs = 0;              // "retry_jitter_ms", negative becomes 0, 0..10000
  std::optional<bool> RetryOn5xx;              // "retry_on_5xx", absent becomes true after Load
  bool CollectCPU = false;                     // "collect_cpu"; all four off means all four on
  bool CollectMemory = false;                  // "collect_memory"
  bool CollectDisk = false;                    // "collect_disk"
  bool CollectNetwork = false;                 // "collect_network"
  std::vector<std::string> DiskMountPoints;    // "disk_mount_points", empty becomes {"/"}
  std::vector<std::string> NetworkInterfaces;  // "network_interfaces", empty means every one

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads and validates the configuration file at path (relative to the
// working directory). Errors: "read config file: ...", "parse config: ...",
// or the first failing setting's message, e.g. "token is too short".
base::Result<Config> Load(const std::string& path);

// Load's work after reading: decodes and validates the file's text.
base::Result<Config> Parse(const std::string& text);

// The values the example file holds.
Config Example();

// Writes the example file to path: created 0644 (less the umask), or
// truncated keeping its mode. The error is the file system's, unprefixed.
base::Result<void> SaveExample(const std::string& path);

}  // namespace harrowlark::config
