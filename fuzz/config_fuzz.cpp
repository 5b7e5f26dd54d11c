// Any bytes as a configuration file: a Config or an error, never a crash,
// and an accepted Config always holds values inside its ranges.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto cfg = harrowlark::config::Parse(text);
  if (!cfg) {
    if (cfg.error().Text().empty()) std::abort();
    return 0;
  }
  const bool sane =
      !cfg->NodeName.empty() && cfg->Token.size() >= 16 && cfg->IntervalSec >= 5 &&
      cfg->IntervalSec <= 3600 && cfg->TimeoutSec >= 1 && cfg->TimeoutSec <= 120 &&
      cfg->RetryMaxAttempts >= 1 && cfg->RetryMaxAttempts <= 10 && cfg->RetryBaseMs >= 50 &&
      cfg->RetryMaxMs >= cfg->RetryBaseMs && cfg->RetryMaxMs <= 120000 && cfg->RetryJitterMs >= 0 &&
      cfg->RetryJitterMs <= 10000 && cfg->RetryOn5xx.has_value() && !cfg->DiskMountPoints.empty() &&
      (cfg->CollectCPU || cfg->CollectMemory || cfg->CollectDisk || cfg->CollectNetwork);
  if (!sane) std::abort();
  return 0;
}
