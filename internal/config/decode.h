// Reading the configuration file's JSON text into a Config, before any
// default or validation: the keys the file knows and how their values are
// decoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace harrowlark::config {

using Target = std::variant<std::string Config::*, std::int64_t Config::*, bool Config::*,
                            std::optional<bool> Config::*, std::vector<std::string> Config::*>;

struct Field {
  std::string_view key;
  Target target;
};

// Every key the file knows, in the order the example file writes them.
inline constexpr std::array<Field, 16> kFields{{
    {"node_name", &Config::NodeName},
    {"server_url", &Config::ServerURL},
    {"token", &Config::Token},
    {"interval_sec", &Config::IntervalSec},
    {"timeout_sec", &Config::TimeoutSec},
    {"retry_max_attempts", &Config::RetryMaxAttempts},
    {"retry_base_ms", &Config::RetryBaseMs},
    {"retry_max_ms", &Config::RetryMaxMs},
    {"retry_jitter_ms", &Config::RetryJitterMs},
    {"retry_on_5xx", &Config::RetryOn5xx},
    {"collect_cpu", &Config::CollectCPU},
    {"collect_memory", &Config::CollectMemory},
    {"collect_disk", &Config::CollectDisk},
    {"collect_network", &Config::CollectNetwork},
    {"disk_mount_points", &Config::DiskMountPoints},
    {"network_interfaces", &Config::NetworkInterfaces},
}};

// Decodes text into a Config in which only what the file sets is set: keys
// match a field exactly or under Unicode simple case folding; members whose
// key matches no field are skipped whatever their value holds; a repeated
// key applies once per occurrence; null leaves a field unchanged (an
// optional absent, a list empty). A lone surrogate escape in a string reads
// as U+FFFD. Errors say where ("line 2, column 17: ...") or which key
// ("\"interval_sec\" must be a whole number, not a string"); the whole text
// must be valid JSON before a value of a wrong type is reported.
base::Result<Config> Decode(const std::string& text);

}  // namespace harrowlark::config
